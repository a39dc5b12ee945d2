// The diagnostic form of an opening's outcome, as a kept copy's unlocking reports it.
#include "engine/backup-crypto/backup_error.hpp"

#include <gtest/gtest.h>

#include "engine/core/io_error.hpp"

namespace tarnik::backup {
namespace {

// Covers both branches of diagnostic(): kinds given by bare name, and kinds folded into Failed
// with their quoted sentence.
TEST(BackupError, DiagnosticForm) {
  EXPECT_EQ(BackupError::wrong_password().diagnostic(), "WrongPassword");
  EXPECT_EQ(BackupError::cancelled().diagnostic(), "Cancelled");
  EXPECT_EQ(BackupError::password_needed().diagnostic(), "PasswordNeeded");
  // The file name passed in does not appear in the result.
  EXPECT_EQ(BackupError::newest_missing("HomeDomain/Library/SMS/sms.db-wal").diagnostic(), "NewestMissing");
  EXPECT_EQ(BackupError::failed("a \"b\" \\ c\nd\x01").diagnostic(), R"(Failed("a \"b\" \\ c\nd\u{1}"))");
  EXPECT_EQ(BackupError::damaged("x").diagnostic(), R"(Failed("the kept copy is damaged: x"))");
  EXPECT_EQ(BackupError::not_encrypted().diagnostic(), R"(Failed("a password was given, but this backup is not encrypted"))");
  // The IoError's text passes through detail() and text() before it is quoted.
  EXPECT_EQ(BackupError::io(core::IoError::other("y")).diagnostic(), R"(Failed("reading the kept copy failed: y"))");
}

}  // namespace
}  // namespace tarnik::backup
