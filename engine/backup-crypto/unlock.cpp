#include "engine/backup-crypto/unlock.hpp"

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "engine/messages/phone.hpp"

namespace tarnik::backup {
namespace {

UnlockFailure failed(std::string text) { return {UnlockFailure::Kind::Failed, std::move(text), std::nullopt}; }

UnlockFailure from_unseal(KeptOpenError error) {
  if (error.kind() == KeptOpenError::Kind::WrongPassword) return {UnlockFailure::Kind::WrongPassword, {}, error};
  return {UnlockFailure::Kind::Failed, error.text(), error};
}

// The whole lock file; a lock is 154 bytes, so anything past 4 KiB is only read as far as that.
Expected<core::SecureBytes, KeptOpenError> read_lock_bytes(const std::filesystem::path& folder) {
  std::ifstream in(folder / kept::kLockFileName, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return unexpected(KeptOpenError::damaged("there is no lock"));
    return unexpected(KeptOpenError::io(core::IoError::system(errno).text()));
  }
  core::SecureBytes bytes(4096);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return unexpected(KeptOpenError::io("the lock could not be read"));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

std::string KeptOpenError::text() const {
  switch (kind_) {
    case Kind::WrongPassword: return "the password is wrong";
    case Kind::Newer: return fmt::format("the lock is of a later version ({})", version_);
    case Kind::Damaged:
    case Kind::Io: return text_;
  }
  return text_;
}

Expected<UnlockedCopy, UnlockFailure> unlock_kept_copy(const std::filesystem::path& run_folder,
                                                       core::SecureString password, const std::atomic<bool>& cancel) {
  // The lock read and checked, the password stretched, and the copy's key unsealed with it.
  auto bytes = read_lock_bytes(run_folder);
  if (!bytes) return unexpected(from_unseal(bytes.error()));
  kept::LockState state = kept::parse_lock(bytes->span());
  if (const auto* newer = state.get<kept::LockState::Newer>())
    return unexpected(from_unseal(KeptOpenError::newer(newer->version)));
  const auto* valid = state.get<kept::LockState::Valid>();
  if (!valid) return unexpected(from_unseal(KeptOpenError::damaged("the lock is damaged")));
  auto lock_key = kept::stretch_password(password.bytes(), valid->lock.salt, valid->lock.settings);
  password.clear();
  if (!lock_key) return unexpected(from_unseal(KeptOpenError::io(lock_key.error().text())));
  auto copy_key = kept::unseal_copy_key(bytes->span(), *lock_key);
  if (!copy_key) return unexpected(from_unseal(KeptOpenError::wrong_password()));

  // The kept index under the copy's key, and the record it holds.
  if (cancel.load()) return unexpected(failed("stopped"));
  auto index = kept::read_kept_index(run_folder, *copy_key);
  if (!index) return unexpected(failed(index.error().text()));
  if (!index->record) return unexpected(failed("the kept copy has no record"));
  auto record = kept::read_kept_record(index->record->span());
  if (!record) return unexpected(failed(record.error()));

  // The backup, opened with the key the record keeps and the calling code of the phone's locale.
  const std::uint16_t own_code = messages::calling_code_for_locale(record->record.facts.locale);
  KeyInput key = NoKey{};
  if (record->apple_key) key = AppleKey(std::span<const std::uint8_t, 32>(record->apple_key->data(), 32));
  auto opened = open_backup(*index, std::move(key), cancel, own_code, record->record.contacts);
  if (!opened) return unexpected(failed(opened.error().diagnostic()));
  return UnlockedCopy{std::move(*opened), std::move(*index), std::move(*copy_key), std::move(*lock_key),
                      std::move(record->record)};
}

}  // namespace tarnik::backup
