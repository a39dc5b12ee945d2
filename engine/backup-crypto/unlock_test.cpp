// Keeping a read copy under a password and opening it again from the work area, end to end.
#include "engine/backup-crypto/unlock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/backup-crypto/test_sources.hpp"
#include "engine/core/bytes.hpp"
#include "engine/kept/keep_copy.hpp"
#include "engine/kept/lock_format.hpp"
#include "engine/kept/work_area.hpp"
#include "engine/messages/conversations.hpp"
#include "tests/support/messages_db.hpp"

namespace tarnik::backup {
namespace {

using namespace testing;

struct KeptCopy {
  TempDir work;
  std::filesystem::path folder = work.path / "run-00112233aabbccdd";
  test_support::BuiltBackup backup;
  kept::CopyKey key = *kept::CopyKey::random();

  // A reading sealed into its run folder, then kept under `password` with a record.
  KeptCopy(bool encrypted, std::optional<bool> record_has_key = std::nullopt, bool with_record = true) {
    test_support::MessagesDbBuilder db;
    std::int64_t ann = db.add_handle({.id = "+447700900123"});
    std::int64_t chat = db.add_chat({.chat_identifier = "+447700900123", .members = {ann}});
    db.add_message({.in_chat = chat, .text = "Hi", .handle_id = ann, .date = 100});
    test_support::BackupOptions options;
    if (encrypted) options.password = "backup password";
    backup = test_support::build_backup({{.relative_path = test_support::kSmsDbPath, .contents = db.bytes()}}, options);
    std::filesystem::create_directories(folder);
    test_support::seal_run_folder(backup, folder, key, {.contacts = false});
    auto index = kept::read_kept_index(folder, key).value();

    kept::KeptRecord record;
    record.udid = "00008110-000A1234ABCD801E";
    record.facts.locale = "en_GB";
    std::optional<std::span<const std::uint8_t>> apple_key;
    if (record_has_key.value_or(encrypted)) apple_key = std::span<const std::uint8_t>(backup.apple_key);
    auto record_bytes = kept::write_kept_record(record, apple_key).value();
    auto salt = kept::random_salt().value();
    auto lock_key = kept::stretch_password(core::as_bytes("kept password"), salt, {64, 1, 1}).value();
    std::optional<std::span<const std::uint8_t>> stored;
    if (with_record) stored = record_bytes.span();
    auto kept = kept::keep_copy({work.path, &index, &key, &lock_key, stored, {}});
    EXPECT_TRUE(kept) << kept.error().text();
  }
};

Expected<UnlockedCopy, BackupError> unlock(const std::filesystem::path& folder, std::string_view password,
                                           bool cancelled = false) {
  std::atomic<bool> cancel{cancelled};
  return unlock_kept_copy(folder, core::SecureString(password), cancel);
}

TEST(UnlockKeptCopy, OpensUpToTheConversationList) {
  for (bool encrypted : {false, true}) {
    KeptCopy copy(encrypted);
    auto newest = kept::newest_kept_copy(copy.work.path).value();
    ASSERT_TRUE(newest);
    auto opened = unlock(newest->folder, "kept password");
    ASSERT_TRUE(opened) << opened.error().text();
    auto rows = messages::list_conversation_rows(opened->backup.store).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].title, "+44 7700 900123");
    EXPECT_EQ(opened->record.udid, "00008110-000A1234ABCD801E");
    EXPECT_EQ(opened->backup.store.own_calling_code, 44);

    auto wrong = unlock(newest->folder, "not it");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), BackupError::Kind::LockWrongPassword);
  }
}

TEST(UnlockKeptCopy, Failures) {
  KeptCopy copy(true);
  // A flipped byte in the lock, and no lock.
  Bytes lock = test_support::read_file(copy.folder / kept::kLockFileName);
  lock[20] ^= 1;
  test_support::write_file(copy.folder / kept::kLockFileName, lock);
  EXPECT_EQ(error_of(unlock(copy.folder, "kept password")).text(), "the lock is damaged");
  std::filesystem::remove(copy.folder / kept::kLockFileName);
  EXPECT_EQ(error_of(unlock(copy.folder, "kept password")).text(), "there is no lock");

  // A lock that is no file fails with the system's error; a pipe is opened without waiting for a
  // writer, and cannot be read at a position.
  std::filesystem::create_directory(copy.folder / kept::kLockFileName);
  const BackupError folder_lock = error_of(unlock(copy.folder, "kept password"));
  EXPECT_EQ(folder_lock.text(), std::system_category().message(EISDIR));
  EXPECT_EQ(folder_lock.kind(), BackupError::Kind::LockIo);
  std::filesystem::remove(copy.folder / kept::kLockFileName);
  ASSERT_EQ(::mkfifo((copy.folder / kept::kLockFileName).c_str(), 0600), 0);
  EXPECT_EQ(error_of(unlock(copy.folder, "kept password")).text(), std::system_category().message(ESPIPE));

  KeptCopy no_record(false, std::nullopt, false);
  EXPECT_EQ(error_of(unlock(no_record.folder, "kept password")).text(), "the kept copy has no record");

  // An encrypted backup whose record has no key cannot be opened without the backup password.
  KeptCopy keyless(true, false);
  EXPECT_EQ(error_of(unlock(keyless.folder, "kept password")).text(), "PasswordNeeded");

  // The cancel flag, seen once the key is unsealed: a cancellation, not a failure.
  KeptCopy stopped(false);
  const BackupError cancelled = error_of(unlock(stopped.folder, "kept password", true));
  EXPECT_EQ(cancelled.kind(), BackupError::Kind::Cancelled);
  EXPECT_EQ(cancelled.text(), "stopped");
}

// A lock written by a later version is refused by its version number, before any password is tried.
TEST(UnlockKeptCopy, RefusesALockOfALaterVersion) {
  KeptCopy copy(false);
  Bytes lock = test_support::read_file(copy.folder / kept::kLockFileName);
  core::write_be<std::uint16_t>(lock.data() + kept::lock_format::kVersionOffset, 2);
  test_support::write_file(copy.folder / kept::kLockFileName, lock);
  for (const char* password : {"kept password", "not it"}) {
    const BackupError failure = error_of(unlock(copy.folder, password));
    EXPECT_EQ(failure.kind(), BackupError::Kind::LockNewer);
    EXPECT_EQ(failure.text(), "the lock is of a later version (2)");
  }
}

}  // namespace
}  // namespace tarnik::backup
