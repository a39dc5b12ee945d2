/*
 * Turns the bytes of a property list into a BackupManifest, checking from the outside in: a
 * readable list, a dictionary at the top, then the entries. The first fault found ends the read
 * with a damaged error. IsEncrypted is the one required entry.
 */
#include "engine/backup-crypto/manifest_plist.hpp"

#include <fmt/format.h>

#include <utility>

namespace tarnik::backup {

using core::plist::Dictionary;
using core::plist::Value;

Expected<BackupManifest, BackupError> parse_backup_manifest(std::span<const std::uint8_t> plaintext) {
  auto parsed = core::plist::read(plaintext);
  if (!parsed) return unexpected(BackupError::damaged("Manifest.plist is not a readable property list"));
  const Dictionary* top = parsed->dictionary();
  if (top == nullptr) return unexpected(BackupError::damaged("Manifest.plist is not a dictionary"));
  BackupManifest manifest;
  const Value* encrypted = top->find("IsEncrypted");
  if (encrypted == nullptr) return unexpected(BackupError::damaged("Manifest.plist has no IsEncrypted"));
  if (!encrypted->boolean()) return unexpected(BackupError::damaged("Manifest.plist IsEncrypted is not true or false"));
  manifest.is_encrypted = *encrypted->boolean();
  if (const Value* date = top->find("Date")) manifest.date = date->date();
  // Both entries are optional: a missing one leaves its slot as nullopt, which a caller can tell
  // from data that is there but empty.
  for (auto [key, slot] : {std::pair{"BackupKeyBag", &manifest.keybag}, std::pair{"ManifestKey", &manifest.manifest_key}}) {
    const Value* value = top->find(key);
    if (value == nullptr) continue;
    if (value->data() == nullptr) return unexpected(BackupError::damaged(fmt::format("Manifest.plist {} is not data", key)));
    *slot = *value->data();
  }
  return manifest;
}

}  // namespace tarnik::backup
