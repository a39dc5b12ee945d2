// The backup builder checked with tools we did not write: Python's standard library with the
// cryptography package reads the folder it writes (backup_oracle.py), `openssl enc` decrypts its
// files, and the kept index reads back what a run folder holds.
#include "tests/support/backup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/core/encoding.hpp"
#include "engine/core/hash.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/source_paths.hpp"

namespace tarnik::test_support {
namespace {

namespace fs = std::filesystem;

std::string hex(const Bytes& bytes) { return core::hex_encode(bytes); }

const std::vector<BackupFileSpec> kFiles = {
    {.relative_path = kSmsDbPath, .contents = Bytes(5000, 's')},
    {.relative_path = kSmsDbWalPath, .contents = Bytes(33, 'w'), .protection_class = 4},
    {.relative_path = kAddressBookPath, .contents = {}},
    {.domain = "MediaDomain", .relative_path = "Library/Notes/notes.sqlite", .contents = Bytes(16, 'n'), .protection_class = 1},
};

TEST(BackupBuilder, ReadsBackWithPython) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    BackupOptions options;
    if (encrypted) options.password = "pässword";
    auto backup = build_backup(kFiles, options);
    TempDir folder;
    write_backup_folder(backup, folder.path);
    for (const char* name : {"Manifest.plist", "Manifest.db", "Status.plist"}) EXPECT_TRUE(fs::exists(folder.path / name));

    auto found =
        nlohmann::json::parse(command_output("/usr/bin/python3 " + source_file("tests/support/backup_oracle.py") + " " +
                                             folder.path.string() + (encrypted ? " 'pässword'" : "")));
    EXPECT_EQ(found["encrypted"], encrypted);
    ASSERT_EQ(found["files"].size(), kFiles.size());
    for (const auto& spec : kFiles) {
      const auto& file = found["files"][backup_file_path(spec.domain, spec.relative_path)];
      EXPECT_EQ(file["sha256"], core::sha256_hex(spec.contents).value()) << spec.relative_path;
      EXPECT_EQ(file["size"], spec.contents.size());
      EXPECT_EQ(file["class"], spec.protection_class);
      EXPECT_EQ(file["flags"], 1);
    }
    if (!encrypted) continue;
    EXPECT_EQ(found["apple_key"], hex(backup.apple_key));
    EXPECT_EQ(found["manifest_db_key"], hex(backup.manifest_db_key));
    ASSERT_EQ(found["class_keys"].size(), backup.class_keys.size());
    for (const auto& [clas, key] : backup.class_keys) EXPECT_EQ(found["class_keys"][std::to_string(clas)], hex(key));
  }
}

TEST(BackupBuilder, FilesDecryptWithOpenssl) {
  auto backup = build_backup(kFiles, {.password = "pw"});
  TempDir folder;
  write_backup_folder(backup, folder.path);
  for (const auto& spec : kFiles) {
    std::string path = backup_file_path(spec.domain, spec.relative_path);
    EXPECT_EQ(backup.files.at(path).bytes.size(), spec.contents.size() / 16 * 16 + 16);
    command_output("openssl enc -d -aes-256-cbc -K " + hex(backup.file_keys.at(path)) + " -iv " + std::string(32, '0') +
                   " -in " + (folder.path / path).string() + " -out " + (folder.path / "plain").string());
    EXPECT_EQ(read_file(folder.path / "plain"), spec.contents) << spec.relative_path;
  }
  command_output("openssl enc -d -aes-256-cbc -K " + hex(backup.manifest_db_key) + " -iv " + std::string(32, '0') +
                 " -in " + (folder.path / "Manifest.db").string() + " -out " + (folder.path / "plain").string());
  EXPECT_EQ(read_file(folder.path / "plain"), backup.manifest_db_plain);
}

TEST(BackupBuilder, SealsTheKeepListIntoARunFolder) {
  auto backup = build_backup(kFiles);
  TempDir run_folder;
  auto key = *kept::CopyKey::random();
  const std::string wal = backup_file_path(kHomeDomain, kSmsDbWalPath);
  seal_run_folder(backup, run_folder.path, key,
                  {.backup_folder = "UDID", .finished = kept::ReadingEnd::After205, .contacts = false, .leave_out = {wal}});
  auto index = kept::read_kept_index(run_folder.path, key);
  ASSERT_TRUE(index) << index.error().text();
  EXPECT_EQ(index->fields, (kept::KeptIndexFields{"UDID", kept::ReadingEnd::After205, std::nullopt}));

  // Not the -wal (left out), the address book (contacts not wanted) or the notes (not on the list).
  const std::string sms = backup_file_path(kHomeDomain, kSmsDbPath);
  std::vector<std::string> paths;
  for (const auto& [path, file] : index->files) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{sms, "Manifest.db", "Manifest.plist", "Status.plist"}));
  const auto& entry = index->files.at(sms).entry;
  EXPECT_EQ(entry.physical, "UDID/" + sms);
  EXPECT_EQ(entry.name, backup_file_id(kHomeDomain, kSmsDbPath));
  EXPECT_EQ(entry.kind, kept::FileKind::Messages);
  EXPECT_EQ(entry.label, "Messages database");
  auto plain = kept::read_verified(*index, sms);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Bytes(plain->data(), plain->data() + plain->size()), kFiles[0].contents);
}

}  // namespace
}  // namespace tarnik::test_support
