/*
 * Seals and opens chunks with XChaCha20-Poly1305. The subkey for a key and nonce prefix is derived
 * once, when an opener or sealer is built, and kept in an OpenSSL context, so each chunk supplies
 * only its nonce tail. Without a context the same cipher runs through libsodium with the whole
 * nonce, and either route can open what the other sealed. A tail must not be used for two
 * different chunks under one key and prefix, as that breaks the cipher's secrecy and its tags.
 */
#include "engine/kept/chunk_cipher.hpp"

#include <algorithm>
#include <climits>
#include <utility>

#include <openssl/evp.h>
#include <sodium.h>

#include "engine/core/secure.hpp"
#include "engine/kept/sodium.hpp"

namespace tarnik::kept {
namespace {

// OpenSSL's ChaCha20-Poly1305, fetched once; null when no provider offers it.
const EVP_CIPHER* chacha20_poly1305() {
  // A static local is initialised once even when threads race. A failed fetch is remembered as
  // well, so null stays null for the life of the process.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// A context of OpenSSL's ChaCha20-Poly1305 under the HChaCha20 subkey of `key` and `prefix`, set up
// to seal or to open; null when OpenSSL or libsodium cannot give one.
EVP_CIPHER_CTX* subkey_context(const CopyKey& key, NoncePrefix prefix, bool sealing) {
  const EVP_CIPHER* cipher = chacha20_poly1305();
  if (cipher == nullptr || !sodium_ready()) return nullptr;
  std::uint8_t subkey[CopyKey::kSize];
  EVP_CIPHER_CTX* context = nullptr;
  bool ready = crypto_core_hchacha20(subkey, prefix.data(), key.data(), nullptr) == 0;
  if (ready) {
    context = EVP_CIPHER_CTX_new();
    // Cipher and key are set here without a nonce; open and seal later give just the nonce and
    // keep the key.
    ready = context != nullptr && (sealing ? EVP_EncryptInit_ex2(context, cipher, subkey, nullptr, nullptr)
                                           : EVP_DecryptInit_ex2(context, cipher, subkey, nullptr, nullptr)) == 1;
  }
  // Runs on success and on failure alike, since the context has its own copy of the key by now.
  core::wipe(subkey, sizeof subkey);
  if (!ready) {
    // Freeing null does nothing, so this also covers a failed derivation or allocation.
    EVP_CIPHER_CTX_free(context);
    return nullptr;
  }
  return context;
}

// ChaCha20-Poly1305's 12-byte nonce: four zero bytes, then the tail.
std::array<std::uint8_t, 4 + kNonceTailSize> short_nonce(NonceTail tail) {
  // The braces zero the array, which provides the four leading zero bytes.
  std::array<std::uint8_t, 4 + kNonceTailSize> iv{};
  std::copy(tail.begin(), tail.end(), iv.begin() + 4);
  return iv;
}

std::array<std::uint8_t, kNoncePrefixSize + kNonceTailSize> whole_nonce(NoncePrefix prefix, NonceTail tail) {
  std::array<std::uint8_t, kNoncePrefixSize + kNonceTailSize> nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  std::copy(tail.begin(), tail.end(), nonce.begin() + kNoncePrefixSize);
  return nonce;
}

}  // namespace

ChunkOpener::ChunkOpener(const CopyKey& key, NoncePrefix prefix)
    : key_(key), prefix_(prefix), context_(subkey_context(key, prefix, false)) {}

ChunkOpener::~ChunkOpener() { EVP_CIPHER_CTX_free(context_); }

bool ChunkOpener::open(NonceTail tail, std::span<const std::uint8_t> ad, std::span<std::uint8_t> text,
                       std::span<const std::uint8_t, kChunkTagSize> tag) {
  // The fallback derives the subkey again at each call, so it needs the full key and both parts of
  // the nonce.
  if (context_ == nullptr) {
    auto nonce = whole_nonce(prefix_, tail);
    return sodium_ready() &&
           crypto_aead_xchacha20poly1305_ietf_decrypt_detached(text.data(), nullptr, text.data(), text.size(), tag.data(),
                                                               ad.data(), ad.size(), nonce.data(), key_.data()) == 0;
  }
  // Giving only a nonce restarts the context for a new message. OpenSSL takes lengths as int, so
  // larger inputs are refused before the casts.
  auto iv = short_nonce(tail);
  int written = 0;
  // The final step has no text left to write for this cipher; the buffer only gives it a valid
  // place to point to.
  std::uint8_t end[kChunkTagSize];
  // The text is decrypted before the tag is checked: it is zeroed when the check fails.
  bool opened = text.size() <= INT_MAX && ad.size() <= INT_MAX &&
                EVP_DecryptInit_ex2(context_, nullptr, nullptr, iv.data(), nullptr) == 1 &&
                EVP_DecryptUpdate(context_, nullptr, &written, ad.data(), static_cast<int>(ad.size())) == 1 &&
                (text.empty() ||
                 EVP_DecryptUpdate(context_, text.data(), &written, text.data(), static_cast<int>(text.size())) == 1) &&
                EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kChunkTagSize),
                                    const_cast<std::uint8_t*>(tag.data())) == 1 &&
                EVP_DecryptFinal_ex(context_, end, &written) == 1;
  if (!opened) core::wipe(text.data(), text.size());
  return opened;
}

// The context is made from the arguments, not the members, so prefix_ can be filled afterwards in
// the body.
ChunkSealer::ChunkSealer(const CopyKey& key, NoncePrefix prefix)
    : key_(key.copy()), context_(subkey_context(key, prefix, true)) {
  std::copy(prefix.begin(), prefix.end(), prefix_.begin());
}

ChunkSealer::~ChunkSealer() { EVP_CIPHER_CTX_free(context_); }

// Leaves null behind, so that the other object's destructor does not free the context now owned
// here.
ChunkSealer::ChunkSealer(ChunkSealer&& other) noexcept
    : key_(std::move(other.key_)), prefix_(other.prefix_), context_(std::exchange(other.context_, nullptr)) {}

ChunkSealer& ChunkSealer::operator=(ChunkSealer&& other) noexcept {
  // On self-assignment the context would be freed and then taken back as a dangling pointer.
  if (this != &other) {
    EVP_CIPHER_CTX_free(context_);
    key_ = std::move(other.key_);
    prefix_ = other.prefix_;
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

bool ChunkSealer::seal(NonceTail tail, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain,
                       std::span<std::uint8_t> sealed, std::span<std::uint8_t, kChunkTagSize> tag) {
  bool done = false;
  // A size mismatch leaves `done` false, so it ends in the same wipe and false result as a cipher
  // failure.
  if (plain.size() != sealed.size()) {
    // Nothing to seal into.
  } else if (context_ == nullptr) {
    auto nonce = whole_nonce(prefix_, tail);
    done = sodium_ready() &&
           crypto_aead_xchacha20poly1305_ietf_encrypt_detached(sealed.data(), tag.data(), nullptr, plain.data(),
                                                               plain.size(), ad.data(), ad.size(), nullptr,
                                                               nonce.data(), key_.data()) == 0;
  } else {
    // The order is fixed by the cipher: nonce, associated data, text, final step, and only then is
    // the tag available.
    auto iv = short_nonce(tail);
    int written = 0;
    std::uint8_t end[kChunkTagSize];
    done = plain.size() <= INT_MAX && ad.size() <= INT_MAX &&
           EVP_EncryptInit_ex2(context_, nullptr, nullptr, iv.data(), nullptr) == 1 &&
           EVP_EncryptUpdate(context_, nullptr, &written, ad.data(), static_cast<int>(ad.size())) == 1 &&
           (plain.empty() ||
            EVP_EncryptUpdate(context_, sealed.data(), &written, plain.data(), static_cast<int>(plain.size())) == 1) &&
           EVP_EncryptFinal_ex(context_, end, &written) == 1 &&
           EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kChunkTagSize), tag.data()) == 1;
  }
  // Clears partly written output, so a caller that overlooks the result does not store half a
  // chunk.
  if (!done) core::wipe(sealed.data(), sealed.size());
  return done;
}

}  // namespace tarnik::kept
