/*
 * Opens keys in two stages, both by AES key unwrap, whose integrity check reveals a key that does
 * not fit. The map built from the keybag is what a file's own key is later looked up in by
 * protection class. Narrowing that map in between makes a dropped class fail as having no key.
 */
#include "engine/backup-crypto/class_keys.hpp"

#include <fmt/format.h>

#include "engine/backup-crypto/aes.hpp"

namespace tarnik::backup {
namespace {

constexpr char kNoPasswordKeys[] = "keybag has no class keys protected by the backup password";

}  // namespace

Expected<ClassKeys, BackupError> unlock_class_keys(const std::vector<ClassKey>& class_keys, const AppleKey& key) {
  if (class_keys.empty()) return unexpected(BackupError::damaged(kNoPasswordKeys));
  ClassKeys keys;
  std::size_t failures = 0;
  for (const auto& class_key : class_keys) {
    // Skipped entries count as neither success nor failure, so a keybag holding nothing else
    // reaches the last return, not the wrong password one.
    if (!class_key.wpky || (class_key.wrap & kWrappedByPassword) == 0) continue;
    auto unwrapped = aes_key_unwrap(key.bytes(), *class_key.wpky);
    // If a class appears twice, the later entry that unwraps replaces the earlier.
    if (unwrapped) keys.insert_or_assign(class_key.clas, std::move(*unwrapped));
    else ++failures;
  }
  if (!keys.empty() && failures == 0) return keys;
  if (!keys.empty()) return unexpected(BackupError::damaged("some class keys opened with this password and others did not"));
  if (failures != 0) return unexpected(BackupError::wrong_password());
  return unexpected(BackupError::damaged(kNoPasswordKeys));
}

Expected<core::SecureBytes, BackupError> unwrap_with_class_key(const ClassKeys& keys, std::uint32_t protection_class,
                                                               std::span<const std::uint8_t> wrapped,
                                                               std::string_view name) {
  // Key wrap adds 8 bytes, so 40 wrapped bytes give a 32-byte key.
  if (wrapped.size() != kWrappedKeySize)
    return unexpected(BackupError::damaged(fmt::format("{}: wrapped key is {} bytes, not 40", name, wrapped.size())));
  auto found = keys.find(protection_class);
  if (found == keys.end())
    return unexpected(BackupError::damaged(fmt::format("{}: no key for protection class {}", name, protection_class)));
  auto unwrapped = aes_key_unwrap(std::span<const std::uint8_t, kAesKeySize>(found->second.data(), kAesKeySize), wrapped);
  if (!unwrapped)
    return unexpected(BackupError::damaged(
        fmt::format("{}: its key did not unwrap (protection class {})", name, protection_class)));
  return std::move(*unwrapped);
}

std::optional<ClassKeys> keep_needed_class_keys(std::optional<ClassKeys> keys, const std::set<std::uint32_t>& needed) {
  if (!keys) return std::nullopt;
  // With classes 1, 3 and 4 held and 3 and 9 needed, only 3 stays; 9 is not reported here.
  std::erase_if(*keys, [&](const auto& entry) { return !needed.contains(entry.first); });
  return keys;
}

}  // namespace tarnik::backup
