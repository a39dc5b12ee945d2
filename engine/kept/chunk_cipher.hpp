// Sealing and opening the chunks of one kept file. XChaCha20-Poly1305 is HChaCha20 of the key and
// the nonce's first 16 bytes, giving a subkey, then ChaCha20-Poly1305 under that subkey with the
// nonce's last 8 bytes behind four zero bytes. All chunks of a kept file share the first 16 bytes
// of their nonces (the file's id), so a sealer or an opener takes the subkey once and runs the rest
// on OpenSSL's ChaCha20-Poly1305, several times faster on wide vector units than libsodium's
// construction; where OpenSSL does not offer the cipher, libsodium seals or opens each chunk whole.
// The bytes are the same either way.
//
// Each is used by one thread; it wipes its subkey and frees its context when dropped.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/kept/keys.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tarnik::kept {

inline constexpr std::size_t kNoncePrefixSize = 16;
inline constexpr std::size_t kNonceTailSize = 8;
inline constexpr std::size_t kChunkTagSize = 16;
using NoncePrefix = std::span<const std::uint8_t, kNoncePrefixSize>;
using NonceTail = std::span<const std::uint8_t, kNonceTailSize>;

class ChunkOpener {
 public:
  // `key` and `prefix` must outlive the opener.
  ChunkOpener(const CopyKey& key, NoncePrefix prefix);
  ~ChunkOpener();
  ChunkOpener(const ChunkOpener&) = delete;
  ChunkOpener& operator=(const ChunkOpener&) = delete;

  // Opens `text` in place under the nonce prefix + `tail`, checking `tag` over `ad` and the text.
  // False when the check fails (or the library does), and then `text` is zeroed.
  bool open(NonceTail tail, std::span<const std::uint8_t> ad, std::span<std::uint8_t> text,
            std::span<const std::uint8_t, kChunkTagSize> tag);

 private:
  const CopyKey& key_;
  NoncePrefix prefix_;
  EVP_CIPHER_CTX* context_ = nullptr;  // null: libsodium opens the chunks
};

// Holds its own copy of the key and the prefix, so it moves with the writer that owns it.
class ChunkSealer {
 public:
  ChunkSealer(const CopyKey& key, NoncePrefix prefix);
  ~ChunkSealer();
  ChunkSealer(ChunkSealer&& other) noexcept;
  ChunkSealer& operator=(ChunkSealer&& other) noexcept;
  ChunkSealer(const ChunkSealer&) = delete;
  ChunkSealer& operator=(const ChunkSealer&) = delete;

  // Seals `plain` into `sealed` (of the same size, the same bytes or apart) under the nonce prefix +
  // `tail` and `ad`, and writes its tag. False when the library fails, and then `sealed` is zeroed.
  bool seal(NonceTail tail, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain,
            std::span<std::uint8_t> sealed, std::span<std::uint8_t, kChunkTagSize> tag);

 private:
  CopyKey key_;
  std::array<std::uint8_t, kNoncePrefixSize> prefix_{};
  EVP_CIPHER_CTX* context_ = nullptr;  // null: libsodium seals the chunks
};

}  // namespace tarnik::kept
