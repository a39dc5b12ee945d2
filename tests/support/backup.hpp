// Builds an iPhone backup for tests, as the phone leaves it and as a reading keeps it.
//
// build_backup takes the files to back up (each with its domain, relative path and contents) and
// makes the whole backup folder in memory: Manifest.plist, Manifest.db with its Files table and an
// archived MBFile record per file, Status.plist, and every file under its fileID. With a password
// the backup is encrypted: a keybag with small round counts, class keys wrapped under the key the
// password gives, a fresh key per file wrapped under its class key, every file and Manifest.db
// encrypted with AES-256-CBC. The keys are returned too, so tests can check the pieces with other
// tools. Random values come from the options' seed, so a backup is the same on every run.
//
// seal_run_folder then stores the files of the keep-list in a run folder as a reading would: each
// a kept file under the backup folder, then the sealed index.
//
// Every call succeeds or throws std::runtime_error: a fixture that cannot be built is a broken test.
//
//   BuiltBackup backup = build_backup({{.relative_path = "Library/SMS/sms.db", .contents = db}},
//                                     {.password = "secret"});
//   seal_run_folder(backup, run_folder, copy_key, {});
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/core/plist/value.hpp"
#include "engine/kept/kept_index.hpp"
#include "engine/kept/keys.hpp"
#include "tests/support/fixture_database.hpp"

namespace tarnik::test_support {

inline constexpr char kHomeDomain[] = "HomeDomain";
inline constexpr char kSmsDbPath[] = "Library/SMS/sms.db";
inline constexpr char kSmsDbWalPath[] = "Library/SMS/sms.db-wal";
inline constexpr char kAddressBookPath[] = "Library/AddressBook/AddressBook.sqlitedb";
inline constexpr char kAddressBookWalPath[] = "Library/AddressBook/AddressBook.sqlitedb-wal";

struct BackupFileSpec {
  std::string domain = kHomeDomain;
  std::string relative_path;
  Bytes contents;
  std::uint32_t protection_class = 3;
};

struct BackupOptions {
  std::optional<std::string> password;  // encrypted exactly when given
  std::uint32_t first_stage_rounds = 16;  // DPIC
  std::uint32_t second_stage_rounds = 3;  // ITER
  std::uint32_t manifest_db_class = 4;
  std::vector<std::uint32_t> classes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};  // each with a wrapped key
  double date = 757382400.5;  // Manifest.plist's Date, seconds since 2001 (2025-01-01 00:00:00.5 UTC)
  std::uint64_t seed = 1;
  // Changes Manifest.db (odd rows, clashes) after its rows are written and before it is encrypted.
  std::function<void(FixtureDatabase&)> edit_manifest_db;
};

// One file of the backup folder.
struct BackupFolderFile {
  Bytes bytes;                             // as the phone sends it: encrypted in an encrypted backup
  std::optional<std::string> domain_path;  // "HomeDomain-Library/SMS/sms.db"; none for index files
};

struct BuiltBackup {
  bool encrypted = false;
  // Every file by its path in the backup folder: "Manifest.plist", "Manifest.db", "Status.plist",
  // and each backed-up file at fileID[0..2] "/" fileID.
  std::map<std::string, BackupFolderFile> files;
  // The key material of an encrypted backup.
  Bytes keybag;
  Bytes apple_key;                             // what the password gives
  std::map<std::uint32_t, Bytes> class_keys;   // unwrapped
  Bytes manifest_db_key;
  std::map<std::string, Bytes> file_keys;      // by path in the backup folder
  Bytes manifest_db_plain;                     // Manifest.db before encryption
};

// The fileID of a file: SHA-1 of domain "-" path, 40 lowercase hexadecimal digits.
std::string backup_file_id(const std::string& domain, const std::string& path);
// Where the backup keeps it: the fileID's first two digits, "/", the fileID.
std::string backup_file_path(const std::string& domain, const std::string& path);

BuiltBackup build_backup(const std::vector<BackupFileSpec>& files, const BackupOptions& options = {});

// An archived MBFile record, as Manifest.db's file column holds it (before writing: tests change
// the archive to make faulty records). A key given is the record's EncryptionKey as NS.data.
struct FileRecordSpec {
  std::uint64_t size = 0;
  std::optional<std::uint32_t> protection_class;
  std::optional<std::string> relative_path;
  std::optional<Bytes> encryption_key;
};
core::plist::Value file_record_archive(const FileRecordSpec& spec);
Bytes file_record_bytes(const FileRecordSpec& spec);  // the archive as a binary property list

// Rewrites Manifest.plist after `edit` changed its top-level dictionary.
void edit_manifest_plist(BuiltBackup& backup, const std::function<void(core::plist::Dictionary&)>& edit);

// Writes the backup folder.
void write_backup_folder(const BuiltBackup& backup, const std::filesystem::path& folder);

struct RunOptions {
  std::string backup_folder = "00000000-TARNIKTEST0000";  // the phone's UDID
  kept::ReadingEnd finished = kept::ReadingEnd::Complete;
  std::optional<bool> apple_encrypted_at_start;
  bool contacts = true;                // whether the address book's files are on the keep-list
  std::set<std::string> leave_out;     // paths in the backup folder that did not arrive
};

// Seals the backup's keep-list files into `run_folder` (created when missing) under `key`:
// run_folder/<backup folder>/<path> for each, then tarnik-kept.index.
void seal_run_folder(const BuiltBackup& backup, const std::filesystem::path& run_folder, const kept::CopyKey& key,
                     const RunOptions& options = {});

}  // namespace tarnik::test_support
