// BackupError: the error of backup decryption (keybag, password keys, cipher files, Manifest.db and
// the backup's files). Each kind has one English sentence as its text; the kinds that carry a detail
// put it in the sentence's slot, and Io carries the kept copy's own error. No text ever holds a
// password, a key or a file's contents.
#pragma once

#include <string>
#include <variant>

#include "engine/core/io_error.hpp"

namespace tarnik::backup {

class BackupError {
 public:
  enum class Kind {
    WrongPassword,   // "the backup password is not correct"
    NotEncrypted,    // "a password was given, but this backup is not encrypted"
    PasswordNeeded,  // "this backup is encrypted and needs its password"
    Cancelled,       // "cancelled"
    NotKept,         // "not in the kept copy: {}"
    Damaged,         // "the kept copy is damaged: {}"
    Unsupported,     // "not supported: {}"
    NotOnKeepList,   // "not on the keep-list: {}"
    Io,              // "reading the kept copy failed: {}" with the I/O error's text
  };

  static BackupError wrong_password() { return BackupError(Kind::WrongPassword, {}); }
  static BackupError not_encrypted() { return BackupError(Kind::NotEncrypted, {}); }
  static BackupError password_needed() { return BackupError(Kind::PasswordNeeded, {}); }
  static BackupError cancelled() { return BackupError(Kind::Cancelled, {}); }
  static BackupError not_kept(std::string what) { return BackupError(Kind::NotKept, std::move(what)); }
  static BackupError damaged(std::string what) { return BackupError(Kind::Damaged, std::move(what)); }
  static BackupError unsupported(std::string what) { return BackupError(Kind::Unsupported, std::move(what)); }
  static BackupError not_on_keep_list(std::string what) { return BackupError(Kind::NotOnKeepList, std::move(what)); }
  static BackupError io(core::IoError error) { return BackupError(Kind::Io, std::move(error)); }

  Kind kind() const { return kind_; }
  // The text in the sentence's slot: the detail, or the I/O error's text; empty for the others.
  std::string detail() const;
  // The I/O error of an Io error, else null.
  const core::IoError* io_error() const { return std::get_if<core::IoError>(&payload_); }
  std::string text() const;

 private:
  using Payload = std::variant<std::string, core::IoError>;
  BackupError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// BackupError::damaged, for the readers of the backup's formats, which name it at every check.
inline BackupError damaged(std::string what) { return BackupError::damaged(std::move(what)); }

}  // namespace tarnik::backup
