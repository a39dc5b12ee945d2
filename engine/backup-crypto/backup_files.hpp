// The wanted files of an opened backup: what Manifest.db says of each (where it lies, its size,
// its protection class and wrapped key), the class keys those keys need, and opening one of them
// as a CipherFile once the index, the key material and the kept copy agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backup-crypto/backup_error.hpp"
#include "engine/backup-crypto/cipher_file.hpp"
#include "engine/backup-crypto/class_keys.hpp"
#include "engine/backup-crypto/file_source.hpp"
#include "engine/backup-crypto/manifest_db.hpp"
#include "engine/core/expected.hpp"

namespace tarnik::backup {

struct BackupFile {
  std::string domain;
  std::string path;
  bool required = false;
  std::optional<std::string> file_id;  // none when Manifest.db does not list the file
  std::optional<std::uint32_t> protection_class;
  std::uint64_t size = 0;  // as the record gives it
  std::optional<std::vector<std::uint8_t>> wrapped_key;  // 40 bytes
};

struct BackupFileSet {
  bool encrypted = false;
  std::optional<ClassKeys> class_keys;  // encrypted backups: only the classes the listed keys need
  std::vector<BackupFile> files;        // in the order of wanted_manifest_files()
  const FileSource* source = nullptr;
};

// A wanted file opened for reading, with what the index said of it.
struct OpenedFile {
  CipherFile file;
  std::string file_id;
  std::optional<std::uint32_t> protection_class;
  std::string domain;
  std::string path;
  std::uint64_t size = 0;
};

// Pairs each wanted file with its entry; a listed key must come from an encrypted backup, be 44
// bytes (4 of class, then the 40 wrapped) and have a protection class. The class keys are trimmed
// to the classes the keys need.
Expected<BackupFileSet, BackupError> build_backup_files(const std::vector<ManifestEntry>& entries, bool encrypted,
                                                        std::optional<ClassKeys> class_keys, const FileSource& source);

// The HomeDomain file with exactly this path, or NotOnKeepList "HomeDomain/<path>".
Expected<const BackupFile*, BackupError> find_listed_file(const BackupFileSet& set, std::string_view path);

// Opens a wanted file by path: none for an optional file Manifest.db does not list; an empty file
// for a listed file of size 0 that was not kept; otherwise a plain or decrypting reader after the
// checks that the index, its key and the kept copy agree.
Expected<std::optional<OpenedFile>, BackupError> open_backup_file(const BackupFileSet& set, std::string_view path);

// An opened file of no bytes that never reads the kept copy.
OpenedFile open_empty_file(const FileSource& source, std::string_view backup_path, const BackupFile& file);

}  // namespace tarnik::backup
