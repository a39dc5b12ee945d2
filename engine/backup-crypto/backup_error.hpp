// BackupError: the error of backup decryption (keybag, password keys, cipher files, Manifest.db and
// the backup's files) and of opening a kept copy again. Each kind has one English sentence as its
// text; the kinds that carry a detail put it in the sentence's slot (Failed and the lock's Damaged
// and Io have no more than the detail), and Io and LockIo carry the I/O error itself. No text ever
// holds a password, a key or a file's contents.
#pragma once

#include <cstdint>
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
    Cancelled,       // "cancelled", or a text of its own
    NotKept,         // "not in the kept copy: {}"
    Damaged,         // "the kept copy is damaged: {}"
    Unsupported,     // "not supported: {}"
    NotOnKeepList,   // "not on the keep-list: {}"
    Io,              // "reading the kept copy failed: {}" with the I/O error's text
    Failed,          // "{}": a sentence of its own
    NewestMissing,   // "not in the kept copy: {}": the messages database's -wal that Manifest.db lists
    // Why a kept copy's lock did not give up the copy's key:
    LockWrongPassword,  // "the password is wrong"
    LockNewer,          // "the lock is of a later version ({})" with the lock's version
    LockDamaged,        // "{}"
    LockIo,             // "{}" with the I/O error's text
  };

  static BackupError wrong_password() { return BackupError(Kind::WrongPassword, {}); }
  static BackupError not_encrypted() { return BackupError(Kind::NotEncrypted, {}); }
  static BackupError password_needed() { return BackupError(Kind::PasswordNeeded, {}); }
  static BackupError cancelled() { return BackupError(Kind::Cancelled, {}); }
  // Cancelled, with `text` in place of "cancelled".
  static BackupError stopped(std::string text) { return BackupError(Kind::Cancelled, std::move(text)); }
  static BackupError not_kept(std::string what) { return BackupError(Kind::NotKept, std::move(what)); }
  static BackupError damaged(std::string what) { return BackupError(Kind::Damaged, std::move(what)); }
  static BackupError unsupported(std::string what) { return BackupError(Kind::Unsupported, std::move(what)); }
  static BackupError not_on_keep_list(std::string what) { return BackupError(Kind::NotOnKeepList, std::move(what)); }
  static BackupError io(core::IoError error) { return BackupError(Kind::Io, std::move(error)); }
  static BackupError failed(std::string text) { return BackupError(Kind::Failed, std::move(text)); }
  static BackupError newest_missing(std::string what) { return BackupError(Kind::NewestMissing, std::move(what)); }
  static BackupError lock_wrong_password() { return BackupError(Kind::LockWrongPassword, {}); }
  static BackupError lock_newer(std::uint16_t version) { return BackupError(Kind::LockNewer, std::to_string(version)); }
  static BackupError lock_damaged(std::string what) { return BackupError(Kind::LockDamaged, std::move(what)); }
  static BackupError lock_io(core::IoError error) { return BackupError(Kind::LockIo, std::move(error)); }

  Kind kind() const { return kind_; }
  // The text in the sentence's slot: the detail (LockNewer's version in decimal), or the I/O error's
  // text; empty for the others.
  std::string detail() const;
  // The I/O error of an Io or LockIo error, else null.
  const core::IoError* io_error() const { return std::get_if<core::IoError>(&payload_); }
  std::string text() const;
  // The outcome of opening a backup in one line: WrongPassword, Cancelled, PasswordNeeded and
  // NewestMissing by name; every other kind as Failed, followed by its text in parentheses as a
  // double-quoted string with backslash escapes: Failed("an early stop on an encrypted backup").
  std::string diagnostic() const;

 private:
  using Payload = std::variant<std::string, core::IoError>;
  BackupError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// BackupError::damaged, for the readers of the backup's formats, which name it at every check.
inline BackupError damaged(std::string what) { return BackupError::damaged(std::move(what)); }

}  // namespace tarnik::backup
