// Looking up the wanted files in Manifest.db, the backup's own index, read in place through a
// CipherVfs: decrypted page by page when the backup is encrypted, never written anywhere.
//
// Manifest.db's table Files has one row per backed-up file:
//   fileID        text     SHA-1 of domain "-" relativePath, 40 lowercase hex digits; the file lies
//                          in the backup at fileID[0..2] "/" fileID
//   domain        text     "HomeDomain", ...
//   relativePath  text     the path inside the domain
//   flags         integer  1 for a regular file
//   file          blob     the archived MBFile record (file_record.hpp)
// Before SQLite sees the file its header is checked (big-endian fields): bytes 0-15 "SQLite format
// 3\0"; the page size at 16 (u16, 1 meaning 65536); the change counter at 24; the page count at 28,
// trusted only when the u32 at 92 equals the change counter.
//
// Each wanted file is found by two queries that must agree: by its domain and path, and by the
// fileID those give. Any disagreement between them, the row and the record is damage naming the
// file; a file with no row under either is simply not listed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backup-crypto/aes.hpp"
#include "engine/backup-crypto/backup_error.hpp"
#include "engine/backup-crypto/file_record.hpp"
#include "engine/backup-crypto/file_source.hpp"
#include "engine/backup-crypto/vfs.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/hash.hpp"
#include "engine/core/io_error.hpp"

namespace tarnik::backup {

struct WantedFile {
  std::string_view domain;
  std::string_view path;
  bool required = false;
};

// sms.db (required), its -wal and -shm, the address book and its -wal, all of HomeDomain.
std::span<const WantedFile> wanted_manifest_files();

// The backup's fileID of a file: SHA-1 of domain "-" path, as 40 lowercase hexadecimal digits.
Expected<std::string, core::IoError> file_id_of(std::string_view domain, std::string_view path);
// The same from a keep-list name, which is the domain, "-" and the path already joined
// ("HomeDomain-Library/SMS/sms.db"); the kept copy names the file by it too. Fails only when
// OpenSSL cannot hash.
Expected<std::string, core::IoError> keep_file_id(std::string_view keep_name);
// Where the backup keeps a file: the fileID's first two digits, "/", the fileID.
std::string backup_path_of(std::string_view file_id);
// How errors name a file: domain "/" path.
std::string display_name_of(std::string_view domain, std::string_view path);

// One wanted file as Manifest.db lists it; no fileID (and no record) when it does not.
struct ManifestEntry {
  std::optional<std::string> file_id;
  std::optional<FileRecord> record;
  bool operator==(const ManifestEntry&) const = default;
};

// One entry per wanted file, in order. With a key, Manifest.db is read as an encrypted backup file
// (AES-256-CBC, zero initial vector); without, as a plain one.
Expected<std::vector<ManifestEntry>, BackupError> lookup_manifest_files(
    const FileSource& source, std::optional<std::span<const std::uint8_t, kAesKeySize>> key,
    std::span<const WantedFile> wanted);

// A failure while querying: a read error the VFS kept wins (taken out of the slot: Io); else
// SQLite's finding becomes a Damaged text by its primary result code (`sqlite_code`, none for a
// value of an unexpected shape).
BackupError map_sqlite_error(CipherVfsState& state, std::optional<int> sqlite_code);

// Not found: NotKept with `name`; anything else: Io.
BackupError kept_read_error(std::string_view name, core::IoError error);

}  // namespace tarnik::backup
