// MessagesError: the one error of the messages reader and the transcript export. Its text is a
// whole English sentence for the user; most kinds carry a short detail shown in parentheses.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace tarnik::messages {

class MessagesError {
 public:
  enum class Kind {
    NotAMessagesDatabase,
    WalMismatch,
    Unreadable,
    UnknownLayout,
    UnknownTimeZone,
    NoSuchConversation,
    Refused,
    FolderUnusable,
    WriteFailed,
    PdfFailed,
    // A message's own columns, read in place of what they hold when they fail: the text of each
    // is its detail alone.
    BodyUnreadable,         // an attributed body the decoder refused: its fixed text
    EditHistoryUnreadable,  // an edit history that is not a property list holding a dictionary
    Stopped,                // the export was told to stop before its files were written
  };

  static MessagesError not_a_messages_database(std::string detail) { return {Kind::NotAMessagesDatabase, std::move(detail)}; }
  static MessagesError wal_mismatch(std::string detail) { return {Kind::WalMismatch, std::move(detail)}; }
  static MessagesError unreadable(std::string detail) { return {Kind::Unreadable, std::move(detail)}; }
  static MessagesError unknown_layout(std::string detail) { return {Kind::UnknownLayout, std::move(detail)}; }
  static MessagesError unknown_time_zone(std::string zone) { return {Kind::UnknownTimeZone, std::move(zone)}; }
  static MessagesError no_such_conversation() { return {Kind::NoSuchConversation, {}}; }
  static MessagesError refused(std::string sentence) { return {Kind::Refused, std::move(sentence)}; }
  static MessagesError folder_unusable(std::string reason) { return {Kind::FolderUnusable, std::move(reason)}; }
  static MessagesError write_failed(std::error_code error) { return {Kind::WriteFailed, error.message()}; }
  // The error with the path it concerns, as "<error> at path \"<path>\"".
  static MessagesError write_failed(std::error_code error, const std::filesystem::path& path) {
    return {Kind::WriteFailed, error.message() + " at path \"" + path.string() + "\""};
  }
  static MessagesError pdf_failed(std::string reason) { return {Kind::PdfFailed, std::move(reason)}; }
  static MessagesError body_unreadable(std::string text) { return {Kind::BodyUnreadable, std::move(text)}; }
  static MessagesError edit_history_unreadable() {
    return {Kind::EditHistoryUnreadable, "the edit history is not a property list holding a dictionary"};
  }

  static MessagesError stopped() { return {Kind::Stopped, {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string text() const;

 private:
  MessagesError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

std::string fmt_messages_error(const MessagesError& error);

}  // namespace tarnik::messages
