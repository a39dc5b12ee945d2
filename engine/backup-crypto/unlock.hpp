// Opening a kept copy again with its password, without the phone: the lock gives up the copy's key,
// the index and every kept file are checked, the kept record is read, and the backup is opened with
// the record's key up to a messages store.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/backup-crypto/backup.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/secure.hpp"
#include "engine/kept/kept_index.hpp"
#include "engine/kept/kept_record.hpp"
#include "engine/kept/keys.hpp"
#include "engine/kept/lock.hpp"

namespace tarnik::backup {

struct UnlockedCopy {
  OpenedBackup backup;
  kept::KeptIndex index;  // still open, with its readers
  kept::CopyKey copy_key;
  kept::LockKey lock_key;
  kept::KeptRecord record;
};

// How an unlocking ended when it did not open. Only WrongPassword says that the password was wrong;
// a cancel flag seen before the index is read ("stopped") or by the backup's opening
// ("Cancelled") is Cancelled; everything else is Failed with its reason.
class UnlockFailure {
 public:
  enum class Kind { WrongPassword, Cancelled, Failed };

  // The lock did not give up the copy's key (one of BackupError's Lock kinds): WrongPassword for a
  // wrong password, else Failed.
  static UnlockFailure unsealing(BackupError error);
  static UnlockFailure cancelled(std::string text) { return {Kind::Cancelled, std::move(text), std::nullopt}; }
  static UnlockFailure failed(std::string text) { return {Kind::Failed, std::move(text), std::nullopt}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // Why the lock did not give up the key, when that was the reason.
  const std::optional<BackupError>& unseal() const { return unseal_; }

 private:
  UnlockFailure(Kind kind, std::string text, std::optional<BackupError> unseal)
      : kind_(kind), text_(std::move(text)), unseal_(std::move(unseal)) {}

  Kind kind_;
  std::string text_;
  std::optional<BackupError> unseal_;
};

Expected<UnlockedCopy, UnlockFailure> unlock_kept_copy(const std::filesystem::path& run_folder,
                                                       core::SecureString password, const std::atomic<bool>& cancel);

}  // namespace tarnik::backup
