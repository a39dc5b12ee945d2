#include "engine/backup-crypto/unlock.hpp"

#include <cerrno>

#include "engine/messages/phone.hpp"

namespace tarnik::backup {
namespace {

// The lock's bytes, read as read_lock reads them: no lock at all is a damaged kept copy here.
Expected<core::SecureBytes, BackupError> read_lock_bytes(const std::filesystem::path& folder) {
  auto bytes = kept::read_lock_file(folder);
  if (bytes) return std::move(*bytes);
  if (bytes.error().error_number() == ENOENT) return unexpected(BackupError::lock_damaged("there is no lock"));
  return unexpected(BackupError::lock_io(std::move(bytes).error()));
}

}  // namespace

Expected<UnlockedCopy, BackupError> unlock_kept_copy(const std::filesystem::path& run_folder,
                                                     core::SecureString password, const std::atomic<bool>& cancel) {
  // The lock read and checked, the password stretched, and the copy's key unsealed with it.
  auto bytes = TRY(read_lock_bytes(run_folder));
  kept::LockState state = kept::parse_lock(bytes.span());
  if (const auto* newer = state.get<kept::LockState::Newer>())
    return unexpected(BackupError::lock_newer(newer->version));
  if (const auto* unreadable = state.get<kept::LockState::Unreadable>())
    return unexpected(BackupError::lock_io(unreadable->error));
  const auto* valid = state.get<kept::LockState::Valid>();
  if (!valid) return unexpected(BackupError::lock_damaged("the lock is damaged"));
  auto lock_key = kept::stretch_password(password.bytes(), valid->lock.salt, valid->lock.settings);
  password.clear();
  if (!lock_key) return unexpected(BackupError::lock_io(std::move(lock_key).error()));
  auto copy_key = kept::unseal_copy_key(bytes.span(), *lock_key);
  if (!copy_key) return unexpected(BackupError::lock_wrong_password());

  // The kept index under the copy's key, and the record it holds.
  if (cancel.load()) return unexpected(BackupError::stopped("stopped"));
  auto index = kept::read_kept_index(run_folder, *copy_key);
  if (!index) return unexpected(BackupError::failed(index.error().text()));
  if (!index->record) return unexpected(BackupError::failed("the kept copy has no record"));
  auto record = kept::read_kept_record(index->record->span());
  if (!record) return unexpected(BackupError::failed(record.error().text()));

  // The backup, opened with the key the record keeps and the calling code of the phone's locale.
  const std::uint16_t own_code = messages::calling_code_for_locale(record->record.facts.locale);
  KeyInput key = NoKey{};
  if (record->apple_key) key = AppleKey(std::span<const std::uint8_t, 32>(record->apple_key->data(), 32));
  auto opened = open_backup(*index, std::move(key), cancel, own_code, record->record.contacts);
  if (!opened) {
    std::string text = opened.error().diagnostic();
    if (opened.error().kind() == BackupError::Kind::Cancelled)
      return unexpected(BackupError::stopped(std::move(text)));
    return unexpected(BackupError::failed(std::move(text)));
  }
  return UnlockedCopy{std::move(*opened), std::move(*index), std::move(*copy_key), std::move(*lock_key),
                      std::move(record->record)};
}

}  // namespace tarnik::backup
