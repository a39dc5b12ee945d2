// AES-256 as backup decryption uses it: CBC decryption of whole 16-byte blocks under an expanded
// key, and RFC 3394 key unwrap. Both run over OpenSSL's EVP ciphers, which take the processor's AES
// instructions when it has them and fall back to portable code otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/core/expected.hpp"
#include "engine/core/secure.hpp"
#include "engine/core/io_error.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tarnik::backup {

inline constexpr std::size_t kAesBlock = 16;
inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kWrappedKeySize = 40;  // RFC 3394: an 8-byte integrity block and the key

using AesBlock = std::array<std::uint8_t, kAesBlock>;

// An AES-256 decryption key schedule for CBC mode. It is used by one thread at a time; dropping it
// releases OpenSSL's context, which overwrites the schedule with zeros first.
class AesDecryptKey {
 public:
  AesDecryptKey(AesDecryptKey&& other) noexcept;
  AesDecryptKey& operator=(AesDecryptKey&& other) noexcept;
  AesDecryptKey(const AesDecryptKey&) = delete;
  AesDecryptKey& operator=(const AesDecryptKey&) = delete;
  ~AesDecryptKey();

  // Decrypts `blocks` (a whole number of 16-byte blocks) in place, the first chained on `chain`.
  // False only when OpenSSL fails.
  bool decrypt_cbc(const AesBlock& chain, std::span<std::uint8_t> blocks) const { return decrypt_cbc(chain, blocks, blocks); }
  // The same from `in` into `out` (of the same size; the two are the same buffer or apart).
  bool decrypt_cbc(const AesBlock& chain, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const;

 private:
  explicit AesDecryptKey(EVP_CIPHER_CTX* context) : context_(context) {}
  friend Expected<AesDecryptKey, core::IoError> expand_aes_key(std::span<const std::uint8_t, kAesKeySize> key);

  EVP_CIPHER_CTX* context_ = nullptr;
};

// The schedule of a 32-byte key; fails (kind other) only when OpenSSL cannot set the cipher up.
Expected<AesDecryptKey, core::IoError> expand_aes_key(std::span<const std::uint8_t, kAesKeySize> key);

// RFC 3394 unwrap of exactly 40 bytes under a 32-byte key with the default initial value
// A6A6A6A6A6A6A6A6: the 32 unwrapped bytes, or none when the integrity block does not match (or
// the input is not 40 bytes). Nothing unwrapped survives a failure.
std::optional<core::SecureBytes> aes_key_unwrap(std::span<const std::uint8_t, kAesKeySize> key,
                                                std::span<const std::uint8_t> wrapped);

}  // namespace tarnik::backup
