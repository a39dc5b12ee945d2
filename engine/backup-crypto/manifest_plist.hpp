// Reading a backup's Manifest.plist: whether the backup is encrypted, when it was made, its keybag
// and Manifest.db's wrapped key. The read fails as damaged when the bytes are no property list
// dictionary, IsEncrypted is missing or not a boolean, or a keybag or key is there but not data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/backup-crypto/backup_error.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/plist/plist.hpp"

namespace tarnik::backup {

// The values read from Manifest.plist.
struct BackupManifest {
  bool is_encrypted = false;
  std::optional<core::plist::Date> date;
  std::optional<std::vector<std::uint8_t>> keybag;
  std::optional<std::vector<std::uint8_t>> manifest_key;
};

Expected<BackupManifest, BackupError> parse_backup_manifest(std::span<const std::uint8_t> plaintext);

}  // namespace tarnik::backup
