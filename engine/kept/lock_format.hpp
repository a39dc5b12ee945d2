// The lock of a kept copy ("TRNKLOCK"), the file `lock` of its run folder: 154 bytes that seal the
// copy's CopyKey under a key stretched from the user's password. Integers big-endian:
//   0   8 bytes  magic "TRNKLOCK"
//   8   2 bytes  version (1)
//   10  8 bytes  sequence: orders kept copies, higher is newer
//   18  1 byte   key derivation (1 = Argon2id)
//   19  1 byte   sealing (1 = XChaCha20-Poly1305)
//   20  4 bytes  Argon2id memory in KiB
//   24  4 bytes  Argon2id passes
//   28  4 bytes  Argon2id lanes
//   32  16 bytes salt of the stretch
//   48  24 bytes nonce, drawn for this lock alone
//   72  2 bytes  sealed length (48)
//   74  48 bytes the CopyKey sealed under the stretched key, bytes 0-73 as associated data: 32
//                bytes of ciphertext, then the tag
//   122 32 bytes SHA-256 of bytes 0-121; it finds damage, the tag is what proves the password
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnik::kept::lock_format {

inline constexpr std::uint8_t kMagic[8] = {'T', 'R', 'N', 'K', 'L', 'O', 'C', 'K'};
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::uint8_t kKeyDerivationArgon2id = 1;
inline constexpr std::uint8_t kSealingXChaCha20Poly1305 = 1;
inline constexpr std::size_t kVersionOffset = 8;
inline constexpr std::size_t kSequenceOffset = 10;
inline constexpr std::size_t kKeyDerivationOffset = 18;
inline constexpr std::size_t kSealingOffset = 19;
inline constexpr std::size_t kMemoryOffset = 20;
inline constexpr std::size_t kPassesOffset = 24;
inline constexpr std::size_t kLanesOffset = 28;
inline constexpr std::size_t kSaltOffset = 32;
inline constexpr std::size_t kNonceOffset = 48;
inline constexpr std::size_t kSealedLengthOffset = 72;
inline constexpr std::size_t kSealedKeyOffset = 74;
inline constexpr std::size_t kChecksumOffset = 122;
inline constexpr std::size_t kLockSize = 154;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::uint16_t kSealedLength = 48;
// Enough to tell a newer version: the magic, the version and the sequence.
inline constexpr std::size_t kVersionedPrefixSize = 18;

}  // namespace tarnik::kept::lock_format
