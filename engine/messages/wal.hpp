// Replaying an SQLite write-ahead log into a database image in memory.
//
// The log is checked against SQLite's published format and every frame up to the last trusted
// commit is applied. A damaged or foreign log never fails the replay: the scan stops at the first
// frame it cannot trust and records one note. Only a main image that is not a database, a page size
// that differs between image and log, and a result larger than kMaxImageBytes or than the image and
// the applied frames can fill are errors; the image is left as it was in each of them.
//
// Log header, 32 bytes, big-endian:
//   0 magic (0x377F0682: checksum words little-endian; 0x377F0683: big-endian)
//   4 format version (3007000)   8 page size   12 checkpoint sequence (unused)
//   16 salt-1   20 salt-2   24 checksum-1   28 checksum-2 (over bytes 0-23)
// Frame: a 24-byte header, then one page:
//   0 page number   4 commit: database size in pages after a commit frame, else 0
//   8 salt-1   12 salt-2 (must equal the header's)   16 checksum-1   20 checksum-2
// Checksums run over 32-bit word pairs (x0, x1): s1 += x0 + s2; s2 += x1 + s1 (mod 2^32); each
// frame's sums start from the previous frame's (the first from the header's) and cover the frame
// header's first 8 bytes and the page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/core/sha256_beside.hpp"
#include "engine/messages/errors.hpp"

namespace tarnik::messages {

inline constexpr std::uint64_t kMaxImageBytes = 8'589'934'592;  // 8 GiB

struct WalReplay {
  std::uint64_t wal_bytes = 0;
  bool header_valid = false;
  std::optional<std::string> note;  // the first problem met, if any
  std::uint32_t page_size = 0;
  std::uint64_t frames_in_file = 0;
  std::uint64_t frames_valid = 0;
  std::uint64_t frames_applied = 0;
  std::uint64_t frames_uncommitted = 0;
  std::uint64_t commits = 0;
  std::uint64_t main_padded_bytes = 0;
  std::uint64_t database_pages = 0;
  bool operator==(const WalReplay&) const = default;
};

// Applies `wal` to `image` in place. An allocation that cannot be had fails with Unreadable. An image
// whose capacity already holds what the log adds grows without a second copy of the database.
// `hashing`, when given, is a SHA-256 still being taken of the image's bytes: the original of every
// byte it has not reached is kept for it before the replay overwrites it, and it is let finish before
// the image moves or is cut short.
Expected<WalReplay, MessagesError> replay_wal(std::vector<std::uint8_t>& image, std::span<const std::uint8_t> wal,
                                              core::Sha256Beside* hashing = nullptr);

struct WalChecksum {
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  bool operator==(const WalChecksum&) const = default;
};

// The log's checksum over `bytes` (a multiple of 8 long), carried on from `sums`; the words are
// big-endian when the magic's lowest bit is set, else little-endian.
WalChecksum wal_checksum(std::span<const std::uint8_t> bytes, WalChecksum sums, bool big_endian);

}  // namespace tarnik::messages
