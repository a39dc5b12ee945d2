// CipherVfs: a private, read-only SQLite VFS whose one file is a CipherFile, so SQLite reads
// Manifest.db page by page, decrypted on demand, and nothing of it ever reaches the disk.
//
// Each opening registers its own VFS (never the default) under the name "tarnik-backup-crypto-<n>",
// n a process-wide counter starting at 1, and unregisters it when dropped. The VFS opens only a
// main database, read-only, whatever its name; it has no journal, log or temporary files, reports
// every other name as absent, and refuses writes. A failed read of the kept copy is kept in the
// state's error slot, so the caller can report the kept copy's own error instead of SQLite's code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "engine/backup-crypto/backup_error.hpp"
#include "engine/backup-crypto/cipher_file.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"

namespace tarnik::backup {

// What every file the VFS opens points to.
struct CipherVfsState {
  const CipherFile* file = nullptr;
  std::optional<core::IoError> read_error;  // the last failed read, until taken
};

class CipherVfs {
 public:
  // Registers a new VFS over `state`, which must outlive it. SQLite's refusal is Damaged "could not
  // register the in-memory reader (SQLite <its result code>)".
  static Expected<std::unique_ptr<CipherVfs>, BackupError> register_vfs(CipherVfsState& state);
  // Unregisters the VFS, then zeroes the structure and its name.
  ~CipherVfs();
  CipherVfs(const CipherVfs&) = delete;
  CipherVfs& operator=(const CipherVfs&) = delete;

  const char* name() const { return name_.c_str(); }
  const sqlite3_vfs* vfs() const { return &vfs_; }

 private:
  CipherVfs() = default;

  std::string name_;
  sqlite3_vfs vfs_{};
  bool registered_ = false;
};

// The number the next registration will take.
std::uint64_t next_cipher_vfs_number();

// The wall clock in milliseconds since 1970-01-01 00:00:00 UTC; 0 when it reads earlier.
std::int64_t now_millis();

}  // namespace tarnik::backup
