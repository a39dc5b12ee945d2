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

// Why the lock did not give up the copy's key.
class KeptOpenError {
 public:
  enum class Kind { WrongPassword, Newer, Damaged, Io };
  static KeptOpenError wrong_password() { return {Kind::WrongPassword, 0, {}}; }
  static KeptOpenError newer(std::uint16_t version) { return {Kind::Newer, version, {}}; }
  static KeptOpenError damaged(std::string text) { return {Kind::Damaged, 0, std::move(text)}; }
  static KeptOpenError io(std::string text) { return {Kind::Io, 0, std::move(text)}; }
  Kind kind() const { return kind_; }
  std::uint16_t version() const { return version_; }  // Newer
  std::string text() const;

 private:
  KeptOpenError(Kind kind, std::uint16_t version, std::string text)
      : kind_(kind), version_(version), text_(std::move(text)) {}
  Kind kind_;
  std::uint16_t version_;
  std::string text_;
};

struct UnlockedCopy {
  OpenedBackup backup;
  kept::KeptIndex index;  // still open, with its readers
  kept::CopyKey copy_key;
  kept::LockKey lock_key;
  kept::KeptRecord record;
};

// How an unlocking ended when it did not open: a wrong password, or a failure with its reason.
struct UnlockFailure {
  enum class Kind { WrongPassword, Failed };
  Kind kind = Kind::Failed;
  std::string text;                      // Failed: the reason
  std::optional<KeptOpenError> unseal;  // when the lock was the reason
};

Expected<UnlockedCopy, UnlockFailure> unlock_kept_copy(const std::filesystem::path& run_folder,
                                                       core::SecureString password, const std::atomic<bool>& cancel);

}  // namespace tarnik::backup
