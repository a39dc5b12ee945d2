/*
 * Builds errors through the factory functions of MessagesError and compares text() with the
 * complete expected sentence, so a changed word, bracket or full stop shows up as a failure.
 */
#include "engine/messages/errors.hpp"

#include <gtest/gtest.h>

namespace tarnik::messages {
namespace {

TEST(MessagesError, Texts) {
  // The two write_failed cases take their reason from the system's own error messages, so those
  // expectations depend on the platform's wording. With a path, the detail becomes File exists at
  // path "/out/Mum.txt" before the sentence puts it in parentheses.
  const std::pair<MessagesError, std::string> cases[] = {
      {MessagesError::not_a_messages_database("too short"),
       "This is not a messages database Tarnik Import can read (too short)."},
      {MessagesError::wal_mismatch("x"), "The messages database and its recent-changes file don't fit together (x)."},
      {MessagesError::unreadable("disk I/O error"), "The messages database could not be read (disk I/O error)."},
      {MessagesError::unknown_layout("bad table name"),
       "The messages database is laid out in a way Tarnik Import doesn't know yet (bad table name)."},
      {MessagesError::unknown_time_zone("Mars/Base"), "Unknown time zone: Mars/Base."},
      {MessagesError::no_such_conversation(), "That conversation is not in this messages database."},
      {MessagesError::refused("No conversation was chosen."), "No conversation was chosen."},
      {MessagesError::folder_unusable("it is a file"), "The folder for the files can't be used (it is a file)."},
      {MessagesError::write_failed(std::make_error_code(std::errc::no_space_on_device)),
       "A file could not be written (No space left on device)."},
      {MessagesError::write_failed(std::make_error_code(std::errc::file_exists), "/out/Mum.txt"),
       "A file could not be written (File exists at path \"/out/Mum.txt\")."},
      {MessagesError::pdf_failed("no font"), "The PDF could not be made (no font)."},
  };
  // A mismatch does not end the loop, so one run reports every text that differs.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

}  // namespace
}  // namespace tarnik::messages
