// Reading an MBFile record: the archived object that Manifest.db keeps for each backed-up file. It
// is a keyed archive in property-list form (binary or XML):
//   $archiver  "NSKeyedArchiver"
//   $objects   array; object 0 is the archive's null ($null), the others are referred to by UID
//   $top       dictionary; its "root" is the UID of the MBFile object
// The MBFile object is a dictionary whose "$class" refers to a class dictionary with "$classname"
// "MBFile". Of its fields these are read:
//   Size             integer, the file's length
//   ProtectionClass  integer, the data-protection class of its key (optional)
//   RelativePath     UID of a string, the file's path in its domain (optional; $null is absent)
//   EncryptionKey    UID of the wrapped key: a dictionary holding "NS.data" data, or data itself
//                    (optional; $null is absent); 4 bytes of class, then the 40 wrapped bytes
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/backup-crypto/backup_error.hpp"
#include "engine/core/expected.hpp"

namespace tarnik::backup {

struct FileRecord {
  std::uint64_t size = 0;
  std::optional<std::uint32_t> protection_class;
  std::optional<std::string> relative_path;
  std::optional<std::vector<std::uint8_t>> encryption_key;
  bool operator==(const FileRecord&) const = default;
};

// The record's fields, or Damaged with a short English text saying what is wrong with it.
Expected<FileRecord, BackupError> parse_file_record(std::span<const std::uint8_t> bytes);

}  // namespace tarnik::backup
