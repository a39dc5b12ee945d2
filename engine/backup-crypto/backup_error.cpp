/*
 * Turns a BackupError into words. detail() reads the payload, text() puts it into the kind's
 * sentence, and diagnostic() wraps that sentence in one line for the outcome of an opening, so a
 * change to a sentence also shows in diagnostics.
 */
#include "engine/backup-crypto/backup_error.hpp"

#include "engine/core/quoting.hpp"

namespace tarnik::backup {

std::string BackupError::detail() const {
  if (const auto* error = io_error()) return error->text();
  // Cannot throw: the payload is either an IoError, returned above, or a string.
  return std::get<std::string>(payload_);
}

std::string BackupError::text() const {
  switch (kind_) {
    case Kind::WrongPassword: return "the backup password is not correct";
    case Kind::NotEncrypted: return "a password was given, but this backup is not encrypted";
    case Kind::PasswordNeeded: return "this backup is encrypted and needs its password";
    // cancelled() stores an empty string, stopped() its own text.
    case Kind::Cancelled: return detail().empty() ? "cancelled" : detail();
    case Kind::NotKept:
    case Kind::NewestMissing: return "not in the kept copy: " + detail();
    case Kind::Damaged: return "the kept copy is damaged: " + detail();
    case Kind::Unsupported: return "not supported: " + detail();
    case Kind::NotOnKeepList: return "not on the keep-list: " + detail();
    case Kind::Io: return "reading the kept copy failed: " + detail();
    // Kinds that break have no sentence around them, so their bare detail is returned below.
    case Kind::Failed: break;
    case Kind::LockWrongPassword: return "the password is wrong";
    case Kind::LockNewer: return "the lock is of a later version (" + detail() + ")";
    case Kind::LockDamaged:
    case Kind::LockIo: break;
  }
  return detail();
}

std::string BackupError::diagnostic() const {
  switch (kind_) {
    case Kind::WrongPassword: return "WrongPassword";
    case Kind::Cancelled: return "Cancelled";
    case Kind::PasswordNeeded: return "PasswordNeeded";
    case Kind::NewestMissing: return "NewestMissing";
    // Folds the other kinds into Failed, so NotKept and NewestMissing, alike in text(), differ
    // here.
    default: break;
  }
  return "Failed(" + core::quoted_text(text()) + ")";
}

}  // namespace tarnik::backup
