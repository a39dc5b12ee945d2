// The kept-file format ("TRNKEPT1"): how every file the program keeps on disk is sealed.
//
// Header, 32 bytes, integers big-endian:
//   0  8 bytes  magic "TRNKEPT1"
//   8  1 byte   version (1)
//   9  1 byte   algorithm (1 = XChaCha20-Poly1305)
//   10 2 bytes  reserved (0)
//   12 4 bytes  chunk size: plaintext bytes per chunk (writers put 16384; readers take 1024-1048576)
//   16 16 bytes FileId, random, drawn for this file alone
// Chunks follow: chunk i starts at 32 + i * (chunk size + 16) and is its plaintext sealed under the
// reading's CopyKey, then the 16-byte tag. Every chunk but the last holds a whole chunk size; the
// last holds 1 to chunk size bytes, or 0 when the file is empty (an empty file is 48 bytes). No
// trailer: the plaintext length is kept only in the last chunk's associated data.
//   nonce of chunk i:   FileId, then i as u64 big-endian (24 bytes)
//   associated data:    the 32 header bytes as stored, i as u64, a last flag byte (0 or 1), and
//                       for the last chunk the total plaintext length as u64 (41 or 49 bytes)
// A changed, cut, extended or reordered file therefore fails to open at the chunk it touches.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/core/bytes.hpp"

namespace tarnik::kept::format {

inline constexpr std::uint8_t kMagic[8] = {'T', 'R', 'N', 'K', 'E', 'P', 'T', '1'};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kAlgorithmXChaCha20Poly1305 = 1;
inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kVersionOffset = 8;
inline constexpr std::size_t kAlgorithmOffset = 9;
inline constexpr std::size_t kReservedOffset = 10;
inline constexpr std::size_t kChunkSizeOffset = 12;
inline constexpr std::size_t kFileIdOffset = 16;
inline constexpr std::size_t kFileIdSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::uint32_t kWrittenChunkSize = 16384;
inline constexpr std::uint32_t kMinChunkSize = 1024;
inline constexpr std::uint32_t kMaxChunkSize = 1048576;
inline constexpr std::size_t kMinFileSize = kHeaderSize + kTagSize;
inline constexpr std::size_t kMiddleAdSize = kHeaderSize + 8 + 1;
inline constexpr std::size_t kLastAdSize = kMiddleAdSize + 8;

using Header = std::array<std::uint8_t, kHeaderSize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;

// The associated data of one chunk; only the first size() bytes count.
struct ChunkAd {
  std::array<std::uint8_t, kLastAdSize> bytes{};
  std::size_t length = 0;
  std::span<const std::uint8_t> span() const { return {bytes.data(), length}; }
};

inline Nonce chunk_nonce(std::span<const std::uint8_t, kFileIdSize> file_id, std::uint64_t index) {
  Nonce nonce{};
  for (std::size_t i = 0; i < kFileIdSize; ++i) nonce[i] = file_id[i];
  core::write_be<std::uint64_t>(nonce.data() + kFileIdSize, index);
  return nonce;
}

// `plaintext_length` is written only for the last chunk.
inline ChunkAd chunk_ad(const Header& header, std::uint64_t index, bool last, std::uint64_t plaintext_length) {
  ChunkAd ad;
  for (std::size_t i = 0; i < kHeaderSize; ++i) ad.bytes[i] = header[i];
  core::write_be<std::uint64_t>(ad.bytes.data() + kHeaderSize, index);
  ad.bytes[kHeaderSize + 8] = last ? 1 : 0;
  if (last) core::write_be<std::uint64_t>(ad.bytes.data() + kMiddleAdSize, plaintext_length);
  ad.length = last ? kLastAdSize : kMiddleAdSize;
  return ad;
}

}  // namespace tarnik::kept::format
