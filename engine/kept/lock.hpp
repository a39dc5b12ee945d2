// The password lock of a kept copy (layout in lock_format.hpp): stretching a password with
// Argon2id, sealing the CopyKey into a lock, reading and checking a lock, and unsealing the key.
//
// A lock is checked in full before anything is stretched: a lock of a later version is reported as
// Newer with its sequence; a lock that is short, changed or out of range is Damaged. Stretching
// refuses settings outside the accepted ranges before it does any work, and its working memory is
// zeroed before release. Stretched keys live only in LockKey, which zeroes them when dropped.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <variant>

#include "engine/core/expected.hpp"
#include "engine/core/secure.hpp"
#include "engine/core/io_error.hpp"
#include "engine/kept/keys.hpp"
#include "engine/kept/lock_format.hpp"

namespace tarnik::kept {

// Argon2id costs. Accepted: lanes 1 to 16, passes 1 to 64, memory from 8 KiB a lane to 4 GiB.
struct Argon2Settings {
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  bool operator==(const Argon2Settings&) const = default;
};

// What the engine stretches a new lock's password with.
inline constexpr Argon2Settings kEngineArgon2Settings{262144, 3, 1};

bool settings_in_range(const Argon2Settings& settings);

using Salt = std::array<std::uint8_t, lock_format::kSaltSize>;
using LockNonce = std::array<std::uint8_t, lock_format::kNonceSize>;
using LockBytes = std::array<std::uint8_t, lock_format::kLockSize>;

// A key stretched from a password, with the salt and settings it was stretched with: all that
// sealing a lock needs besides the CopyKey. Made only by stretch_password, so its settings are
// always ones a lock reader accepts.
class LockKey {
 public:
  LockKey(LockKey&&) noexcept = default;
  LockKey& operator=(LockKey&&) noexcept = default;
  LockKey copy() const { return LockKey(key_.span(), salt_, settings_); }

  std::span<const std::uint8_t> key() const { return key_.span(); }
  const Salt& salt() const { return salt_; }
  const Argon2Settings& settings() const { return settings_; }

 private:
  LockKey(std::span<const std::uint8_t> key, const Salt& salt, const Argon2Settings& settings)
      : key_(key), salt_(salt), settings_(settings) {}
  friend Expected<LockKey, core::IoError> stretch_password(std::span<const std::uint8_t>, const Salt&,
                                                     const Argon2Settings&);

  core::SecureBytes key_;
  Salt salt_;
  Argon2Settings settings_;
};

// A lock that passed every check. The sealed key stays in the lock's bytes.
struct KeptLock {
  std::uint64_t sequence = 0;
  Argon2Settings settings;
  Salt salt{};
  LockNonce nonce{};
  bool operator==(const KeptLock&) const = default;
};

// What a run folder's lock is.
struct LockState {
  struct Valid {
    KeptLock lock;
  };
  struct Newer {  // a lock of a later format
    std::uint16_t version = 0;
    std::uint64_t sequence = 0;
  };
  struct Damaged {};  // a file `lock` that is not a valid version-1 lock
  struct Absent {};   // no file `lock`
  struct Unreadable {
    core::IoError error;
  };
  std::variant<Valid, Newer, Damaged, Absent, Unreadable> value;

  template <class T>
  const T* get() const { return std::get_if<T>(&value); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  // The sequence of a Valid or Newer lock, by which kept copies are ordered.
  std::optional<std::uint64_t> sequence() const;
};

inline constexpr char kLockFileName[] = "lock";

// 16 bytes from the system's random source.
Expected<Salt, core::IoError> random_salt();

// Argon2id (version 0x13, 32-byte output, no secret, no associated data) of the password. Settings
// out of range: "the lock's key derivation settings are out of range" (invalid input), checked
// before any work; a failure of Argon2id itself: "Argon2id: <its message>" (other).
Expected<LockKey, core::IoError> stretch_password(std::span<const std::uint8_t> password, const Salt& salt,
                                            const Argon2Settings& settings);

// The lock sealing `copy_key` under `lock_key`, with a fresh nonce.
Expected<LockBytes, core::IoError> seal_lock(std::uint64_t sequence, const LockKey& lock_key, const CopyKey& copy_key);

// Valid, Newer or Damaged; Unreadable only when the checksum could not be computed.
LockState parse_lock(std::span<const std::uint8_t> bytes);

// The bytes of run_folder/lock as far as they tell its state: at most one byte more than a whole
// lock, since a longer file is Damaged (or Newer) all the same. The system's error when it cannot
// be read (ENOENT when there is none); a named pipe reads as empty rather than blocking.
Expected<core::SecureBytes, core::IoError> read_lock_file(const std::filesystem::path& run_folder);

// The lock of `run_folder`: Absent without a file `lock`, Unreadable when reading it fails otherwise.
LockState read_lock(const std::filesystem::path& run_folder);

// The CopyKey sealed in a lock that parse_lock found Valid, opened with the key stretched from the
// typed password with that lock's salt and settings; none when it does not authenticate (a wrong
// password) or the bytes are not a whole lock.
std::optional<CopyKey> unseal_copy_key(std::span<const std::uint8_t> lock_bytes, const LockKey& lock_key);

}  // namespace tarnik::kept
