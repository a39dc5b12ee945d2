/*
 * Decrypts and authenticates chunks in place. The constructor derives one subkey from the key and
 * nonce prefix and loads it into an OpenSSL context, which each open() reuses with a fresh nonce
 * tail. If that setup fails, the context stays null, and this alone sends open() to libsodium with
 * the full key and nonce.
 */
#include "engine/kept/chunk_opener.hpp"

#include <algorithm>
#include <climits>

#include <openssl/evp.h>
#include <sodium.h>

#include "engine/core/secure.hpp"
#include "engine/kept/sodium.hpp"

namespace tarnik::kept {
namespace {

// OpenSSL's ChaCha20-Poly1305, fetched once; null when no provider offers it.
const EVP_CIPHER* chacha20_poly1305() {
  // Initialised on the first call, even with several threads; a null result is kept too, so the
  // fetch is not tried again.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

}  // namespace

ChunkOpener::ChunkOpener(const CopyKey& key, std::span<const std::uint8_t, kPrefixSize> prefix)
    : key_(key), prefix_(prefix) {
  const EVP_CIPHER* cipher = chacha20_poly1305();
  if (cipher == nullptr || !sodium_ready()) return;
  std::uint8_t subkey[CopyKey::kSize];
  bool ready = crypto_core_hchacha20(subkey, prefix.data(), key.data(), nullptr) == 0;
  if (ready) {
    context_ = EVP_CIPHER_CTX_new();
    // Sets the cipher and key only; open() supplies the nonce for each chunk.
    ready = context_ != nullptr && EVP_DecryptInit_ex2(context_, cipher, subkey, nullptr, nullptr) == 1;
  }
  core::wipe(subkey, sizeof subkey);
  // A context without its key must not survive, since open() takes any non-null context as ready.
  if (!ready) {
    EVP_CIPHER_CTX_free(context_);
    context_ = nullptr;
  }
}

ChunkOpener::~ChunkOpener() { EVP_CIPHER_CTX_free(context_); }

bool ChunkOpener::open(std::span<const std::uint8_t, kTailSize> tail, std::span<const std::uint8_t> ad,
                       std::span<std::uint8_t> text, std::span<const std::uint8_t, kTagSize> tag) {
  if (context_ == nullptr) {
    std::uint8_t nonce[kPrefixSize + kTailSize];
    std::copy(prefix_.begin(), prefix_.end(), nonce);
    std::copy(tail.begin(), tail.end(), nonce + kPrefixSize);
    return sodium_ready() &&
           crypto_aead_xchacha20poly1305_ietf_decrypt_detached(text.data(), nullptr, text.data(), text.size(), tag.data(),
                                                               ad.data(), ad.size(), nonce, key_.data()) == 0;
  }
  // The 12-byte nonce is four zero bytes, then the 8-byte tail.
  std::uint8_t iv[4 + kTailSize] = {};
  std::copy(tail.begin(), tail.end(), iv + 4);
  int written = 0;
  // The calls below must run in this order: nonce, associated data, text, tag, final check. Empty
  // text is skipped because a null output pointer would make OpenSSL take the input as associated
  // data.
  std::uint8_t end[kTagSize];
  // The text is decrypted before the tag is checked: it is zeroed when the check fails.
  bool opened = text.size() <= INT_MAX && ad.size() <= INT_MAX &&
                EVP_DecryptInit_ex2(context_, nullptr, nullptr, iv, nullptr) == 1 &&
                EVP_DecryptUpdate(context_, nullptr, &written, ad.data(), static_cast<int>(ad.size())) == 1 &&
                (text.empty() ||
                 EVP_DecryptUpdate(context_, text.data(), &written, text.data(), static_cast<int>(text.size())) == 1) &&
                EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                                    const_cast<std::uint8_t*>(tag.data())) == 1 &&
                EVP_DecryptFinal_ex(context_, end, &written) == 1;
  if (!opened) core::wipe(text.data(), text.size());
  return opened;
}

}  // namespace tarnik::kept
