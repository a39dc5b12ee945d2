/*
 * Wraps OpenSSL cipher contexts for two jobs: an expanded key that is set up once and then
 * decrypts many CBC runs, and a one-off key unwrap. expand_aes_key builds the context and hands it
 * to an AesDecryptKey, which frees it. Each decrypt_cbc call rewrites the chaining state inside
 * that context, though the method is const.
 */
#include "engine/backup-crypto/aes.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <openssl/evp.h>

namespace tarnik::backup {
namespace {

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

}  // namespace

// The source is left with null, which its destructor can free harmlessly but decrypt_cbc cannot
// use.
AesDecryptKey::AesDecryptKey(AesDecryptKey&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

AesDecryptKey& AesDecryptKey::operator=(AesDecryptKey&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

AesDecryptKey::~AesDecryptKey() { EVP_CIPHER_CTX_free(context_); }

bool AesDecryptKey::decrypt_cbc(const AesBlock& chain, std::span<const std::uint8_t> in,
                                std::span<std::uint8_t> out) const {
  // A 20-byte input is refused because 20 % 16 leaves 4; an empty one passes and succeeds without
  // entering the loop.
  if (in.size() % kAesBlock != 0 || out.size() != in.size()) return false;
  // Setting only the initial vector keeps the expanded key.
  if (EVP_DecryptInit_ex(context_, nullptr, nullptr, nullptr, chain.data()) != 1) return false;
  constexpr std::size_t kLargestCall = std::size_t{1} << 30;  // EVP takes an int length
  // The limit is a multiple of 16, so each piece ends on a block boundary and the context carries
  // the chain into the next.
  for (std::size_t at = 0; at < in.size(); at += kLargestCall) {
    std::size_t n = std::min(kLargestCall, in.size() - at);
    int written = 0;
    if (EVP_DecryptUpdate(context_, out.data() + at, &written, in.data() + at, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(written) != n)
      return false;
  }
  return true;
}

Expected<AesDecryptKey, core::IoError> expand_aes_key(std::span<const std::uint8_t, kAesKeySize> key) {
  Context context(EVP_CIPHER_CTX_new());
  // With padding on, OpenSSL would hold back the last block and the length check in decrypt_cbc
  // would fail.
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
    return unexpected(core::IoError::other("AES-256 could not be set up"));
  return AesDecryptKey(context.release());
}

std::optional<core::SecureBytes> aes_key_unwrap(std::span<const std::uint8_t, kAesKeySize> key,
                                                std::span<const std::uint8_t> wrapped) {
  if (wrapped.size() != kWrappedKeySize) return std::nullopt;
  Context context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  // EVP refuses wrap-mode ciphers unless this flag is set before the init.
  EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // With no initial vector given, the cipher checks the integrity block against A6A6A6A6A6A6A6A6.
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_wrap(), nullptr, key.data(), nullptr) != 1) return std::nullopt;
  core::SecureBytes out(kWrappedKeySize);
  int written = 0;
  if (EVP_DecryptUpdate(context.get(), out.data(), &written, wrapped.data(), static_cast<int>(wrapped.size())) != 1 ||
      written != static_cast<int>(kAesKeySize))
    return std::nullopt;  // `out` is wiped as it goes
  out.resize(kAesKeySize);
  return out;
}

}  // namespace tarnik::backup
