// The class keys of an encrypted backup: unwrapping them from the keybag with the AppleKey, and
// unwrapping a file's (or Manifest.db's) own key with the key of its protection class.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "engine/backup-crypto/backup_error.hpp"
#include "engine/backup-crypto/keybag.hpp"
#include "engine/backup-crypto/password_key.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/secure.hpp"

namespace tarnik::backup {

// Protection class → its unwrapped 32-byte key. Each key is zeroed when it leaves the map or the
// map is dropped.
using ClassKeys = std::map<std::uint32_t, core::SecureBytes>;

// Unwraps every class key that has a WPKY and whose WRAP has the password bit. All unwrapping:
// the keys. None unwrapping although some were eligible: WrongPassword. Some of each: Damaged
// "some class keys opened with this password and others did not". None eligible, or no class key
// at all: Damaged "keybag has no class keys protected by the backup password".
Expected<ClassKeys, BackupError> unlock_class_keys(const std::vector<ClassKey>& class_keys, const AppleKey& key);

// The 32-byte key wrapped (40 bytes) under the key of `protection_class`; `name` names the thing
// whose key it is in the error texts.
Expected<core::SecureBytes, BackupError> unwrap_with_class_key(const ClassKeys& keys, std::uint32_t protection_class,
                                                               std::span<const std::uint8_t> wrapped,
                                                               std::string_view name);

// Only the classes in `needed` (none stays none); the others' keys are zeroed as they go.
std::optional<ClassKeys> keep_needed_class_keys(std::optional<ClassKeys> keys, const std::set<std::uint32_t>& needed);

}  // namespace tarnik::backup
