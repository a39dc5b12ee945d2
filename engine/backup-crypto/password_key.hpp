// The key of an encrypted backup (AppleKey), derived from the backup password in two chained
// PBKDF2 stages (RFC 8018), as iOS 10.2 and later do it:
//   stage one: PBKDF2-HMAC-SHA256 (password bytes, DPSL, DPIC rounds), 32 bytes
//   stage two: PBKDF2-HMAC-SHA1 (stage one's 32 bytes, SALT, ITER rounds), 32 bytes: all of the
//              first SHA-1 block and the first 12 bytes of the second
// The first stage takes some ten million rounds, so derivation polls a cancel flag that another
// thread may set: after every 256th round of each block and after each block's last round.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "engine/backup-crypto/backup_error.hpp"
#include "engine/backup-crypto/keybag.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/secure.hpp"

namespace tarnik::backup {

// The 32-byte key that opens a backup's class keys. Zeroed when dropped; copied only on purpose.
class AppleKey {
 public:
  static constexpr std::size_t kSize = 32;

  explicit AppleKey(std::span<const std::uint8_t, kSize> bytes) : bytes_(bytes) {}
  AppleKey(AppleKey&&) noexcept = default;
  AppleKey& operator=(AppleKey&&) noexcept = default;
  AppleKey copy() const { return AppleKey(bytes()); }

  std::span<const std::uint8_t, kSize> bytes() const { return std::span<const std::uint8_t, kSize>(bytes_.data(), kSize); }

 private:
  core::SecureBytes bytes_;
};

enum class HmacDigest { Sha1, Sha256 };

// PBKDF2 with HMAC over `digest`, filling `out` (0 rounds count as 1). The keyed inner and outer hash
// states are made once; each round copies them. `cancel` is read after every 256th round of each
// block (the first round counts as round 1) and after the block's last round: once it is set,
// `out` is zeroed and the answer is Cancelled. A failure of OpenSSL (which in practice means it
// could not allocate a digest context) is Io, naming the HMAC, and zeroes `out` as well. Every
// intermediate value is zeroed before return.
Expected<void, BackupError> pbkdf2_hmac(HmacDigest digest, std::span<const std::uint8_t> password,
                                        std::span<const std::uint8_t> salt, std::uint32_t rounds,
                                        std::span<std::uint8_t> out, const std::atomic<bool>& cancel);

// The two stages above with the keybag's salts and round counts. Zero rounds in either stage is
// Damaged "keybag iteration count is zero" (checked first); a cancel flag already set, or set
// during either stage, is Cancelled; a failure of OpenSSL is Io "HMAC-SHA-256 could not be
// computed" (or HMAC-SHA-1).
Expected<AppleKey, BackupError> derive_apple_key(std::span<const std::uint8_t> password, const Keybag& keybag,
                                                 const std::atomic<bool>& cancel);

}  // namespace tarnik::backup
