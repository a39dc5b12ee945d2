// Opening (checking and decrypting) the chunks of one kept file. XChaCha20-Poly1305 is HChaCha20 of
// the key and the nonce's first 16 bytes, giving a subkey, then ChaCha20-Poly1305 under that subkey
// with the nonce's last 8 bytes behind four zero bytes. All chunks of a kept file share the first 16
// bytes of their nonces (the file's id), so an opener takes the subkey once and runs the rest on
// OpenSSL's ChaCha20-Poly1305, several times faster on wide vector units than libsodium's
// construction; where OpenSSL does not offer the cipher, libsodium opens each chunk whole. The
// bytes are the same either way.
//
// An opener is used by one thread; it wipes its subkey and frees its context when dropped.
#pragma once

#include <cstdint>
#include <span>

#include "engine/kept/keys.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tarnik::kept {

class ChunkOpener {
 public:
  static constexpr std::size_t kPrefixSize = 16;
  static constexpr std::size_t kTailSize = 8;
  static constexpr std::size_t kTagSize = 16;

  // `key` and `prefix` must outlive the opener.
  ChunkOpener(const CopyKey& key, std::span<const std::uint8_t, kPrefixSize> prefix);
  ~ChunkOpener();
  ChunkOpener(const ChunkOpener&) = delete;
  ChunkOpener& operator=(const ChunkOpener&) = delete;

  // Opens `text` in place under the nonce prefix + `tail`, checking `tag` over `ad` and the text.
  // False when the check fails (or the library does), and then `text` is zeroed.
  bool open(std::span<const std::uint8_t, kTailSize> tail, std::span<const std::uint8_t> ad, std::span<std::uint8_t> text,
            std::span<const std::uint8_t, kTagSize> tag);

 private:
  const CopyKey& key_;
  std::span<const std::uint8_t, kPrefixSize> prefix_;
  EVP_CIPHER_CTX* context_ = nullptr;  // null: libsodium opens the chunks
};

}  // namespace tarnik::kept
