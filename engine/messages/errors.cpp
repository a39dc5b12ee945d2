/*
 * Turns a MessagesError into the text shown to the user: the kind chooses the sentence, and the
 * detail is placed inside it, returned alone or left out. MessagesError::text() only forwards to
 * fmt_messages_error, so both give the same words.
 */
#include "engine/messages/errors.hpp"

#include <fmt/format.h>

namespace tarnik::messages {

std::string fmt_messages_error(const MessagesError& error) {
  const std::string& d = error.detail();
  // There is no default branch, so a compiler that checks enum switches can point out a new kind
  // without a sentence.
  switch (error.kind()) {
    case MessagesError::Kind::NotAMessagesDatabase:
      return fmt::format("This is not a messages database Tarnik Import can read ({}).", d);
    case MessagesError::Kind::WalMismatch:
      return fmt::format("The messages database and its recent-changes file don't fit together ({}).", d);
    case MessagesError::Kind::Unreadable:
      return fmt::format("The messages database could not be read ({}).", d);
    case MessagesError::Kind::UnknownLayout:
      return fmt::format("The messages database is laid out in a way Tarnik Import doesn't know yet ({}).", d);
    case MessagesError::Kind::UnknownTimeZone:
      return fmt::format("Unknown time zone: {}.", d);
    case MessagesError::Kind::NoSuchConversation:
      return "That conversation is not in this messages database.";
    // These details are already worded for display, so their punctuation is whatever the factory
    // or its caller supplied.
    case MessagesError::Kind::Refused:
    case MessagesError::Kind::BodyUnreadable:
    case MessagesError::Kind::EditHistoryUnreadable:
      return d;
    case MessagesError::Kind::FolderUnusable:
      return fmt::format("The folder for the files can't be used ({}).", d);
    case MessagesError::Kind::WriteFailed:
      return fmt::format("A file could not be written ({}).", d);
    case MessagesError::Kind::PdfFailed:
      return fmt::format("The PDF could not be made ({}).", d);
    case MessagesError::Kind::Stopped:
      return "Making the files was stopped.";
  }
  // Reached only by a value outside the enumerators; every listed kind has returned by now.
  return d;
}

std::string MessagesError::text() const { return fmt_messages_error(*this); }

}  // namespace tarnik::messages
