#include "engine/messages/wal.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "engine/core/bytes.hpp"
#include "engine/messages/db_header.hpp"

namespace tarnik::messages {
namespace {

constexpr std::uint32_t kMagicLittleEndian = 0x377F0682;
constexpr std::uint32_t kFormatVersion = 3007000;
constexpr std::size_t kWalHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;
// SQLite never writes the page that holds the file's byte 2^30 (its lock byte); pages are at most
// 64 KiB.
constexpr std::uint64_t kLockBytePageMax = 65536;

// A big-endian field of a header or frame whose size was checked before.
std::uint32_t read_be_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return *core::read_be<std::uint32_t>(bytes, offset);
}

WalChecksum stored_checksum(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return {read_be_u32(bytes, offset), read_be_u32(bytes, offset + 4)};
}

// The log header's problem, if any, in the order the checks are made.
std::optional<std::string> header_problem(std::span<const std::uint8_t> wal) {
  if (wal.empty()) return "the -wal file is empty";
  if (wal.size() < kWalHeaderSize) return "the -wal file is shorter than its header";
  std::uint32_t magic = read_be_u32(wal, 0);
  if ((magic & ~1u) != kMagicLittleEndian) return "the -wal file has no WAL header";
  if (read_be_u32(wal, 4) != kFormatVersion) return "the -wal file has an unknown format version";
  std::uint32_t page_size = read_be_u32(wal, 8);
  if (page_size < 512 || page_size > 65536 || !std::has_single_bit(page_size))
    return "the -wal file has an impossible page size";
  if (wal_checksum(wal.first(24), {}, magic & 1) != stored_checksum(wal, 24))
    return "the -wal file header checksum is wrong";
  return std::nullopt;
}

// Before the image's bytes move (or fall beyond its end): a hashing still at work on them finishes.
void before_resize(const std::vector<std::uint8_t>& image, std::uint64_t new_size, core::Sha256Beside* hashing) {
  if (hashing != nullptr && (new_size > image.capacity() || new_size < image.size())) hashing->wait();
}

// Pads the image with zero bytes to a whole number of pages; answers the bytes added.
std::uint64_t pad_to_pages(std::vector<std::uint8_t>& image, std::uint64_t page_size, core::Sha256Beside* hashing) {
  std::uint64_t padding = (page_size - image.size() % page_size) % page_size;
  before_resize(image, image.size() + padding, hashing);
  image.resize(image.size() + padding, 0);
  return padding;
}

}  // namespace

WalChecksum wal_checksum(std::span<const std::uint8_t> bytes, WalChecksum sums, bool big_endian) {
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    std::uint32_t x0, x1;
    if (big_endian) {
      x0 = read_be_u32(bytes, i);
      x1 = read_be_u32(bytes, i + 4);
    } else {
      x0 = *core::read_le<std::uint32_t>(bytes, i);
      x1 = *core::read_le<std::uint32_t>(bytes, i + 4);
    }
    sums.s1 += x0 + sums.s2;
    sums.s2 += x1 + sums.s1;
  }
  return sums;
}

Expected<WalReplay, MessagesError> replay_wal(std::vector<std::uint8_t>& image, std::span<const std::uint8_t> wal,
                                              core::Sha256Beside* hashing) try {
  WalReplay replay;
  replay.wal_bytes = wal.size();

  std::optional<std::uint32_t> main_page_size;
  if (!image.empty()) main_page_size = TRY(database_page_size(image));

  if (auto problem = header_problem(wal)) {
    // Nothing can be trusted: only make the image whole pages of its own size.
    replay.note = std::move(problem);
    if (main_page_size) {
      replay.main_padded_bytes = pad_to_pages(image, *main_page_size, hashing);
      replay.database_pages = image.size() / *main_page_size;
    }
    return replay;
  }

  const std::uint32_t page_size = read_be_u32(wal, 8);
  const bool big_endian = read_be_u32(wal, 0) & 1;
  if (main_page_size && *main_page_size != page_size)
    return unexpected(MessagesError::wal_mismatch(
        fmt::format("the database uses {}-byte pages but the -wal file {}-byte pages", *main_page_size, page_size)));

  replay.header_valid = true;
  replay.page_size = page_size;
  const std::uint64_t frame_size = std::uint64_t{page_size} + kFrameHeaderSize;
  const std::uint64_t after_header = wal.size() - kWalHeaderSize;
  replay.frames_in_file = after_header / frame_size;

  std::uint64_t last_commit = 0;      // frames_valid at the last trusted commit
  std::uint64_t commit_pages = 0;     // database size in pages after that commit
  if (replay.frames_in_file == 0) {
    if (wal.size() != kWalHeaderSize) replay.note = "a part-written frame at the end of the log was ignored";
  } else {
    WalChecksum sums = stored_checksum(wal, 24);
    bool stopped = false;
    for (std::uint64_t i = 0; i < replay.frames_in_file; ++i) {
      auto frame = wal.subspan(kWalHeaderSize + i * frame_size, frame_size);
      if (std::memcmp(frame.data() + 8, wal.data() + 16, 8) != 0) {
        replay.note = "frames from before the last WAL reset, or damaged frames, were ignored";
        stopped = true;
        break;
      }
      if (read_be_u32(frame, 0) == 0) {
        replay.note = "a frame with page number 0 ended the log";
        stopped = true;
        break;
      }
      sums = wal_checksum(frame.first(8), sums, big_endian);
      sums = wal_checksum(frame.subspan(kFrameHeaderSize), sums, big_endian);
      if (sums != stored_checksum(frame, 16)) {
        replay.note = "a frame with a wrong checksum ended the log";
        stopped = true;
        break;
      }
      ++replay.frames_valid;
      if (std::uint32_t commit = read_be_u32(frame, 4); commit != 0) {
        ++replay.commits;
        last_commit = replay.frames_valid;
        commit_pages = commit;
      }
    }
    if (!stopped) {
      if (replay.frames_valid > last_commit)
        replay.note = "frames of a transaction that never committed were ignored";
      else if (after_header % frame_size != 0)
        replay.note = "a part-written frame at the end of the log was ignored";
    }
  }

  replay.frames_applied = last_commit;
  replay.frames_uncommitted = replay.frames_valid - replay.frames_applied;
  if (replay.frames_applied == 0) {
    replay.main_padded_bytes = pad_to_pages(image, page_size, hashing);
    replay.database_pages = image.size() / page_size;
    return replay;
  }

  // SQLite writes every page of a database that grows into the log, free-list pages included, and
  // skips only the lock-byte page; so a committed database is never larger than the database file,
  // the frames up to the commit and that one page. SQLite's own checkpoint refuses a log that asks
  // for more as corrupt. The bound also keeps the image within what the two inputs can fill.
  const std::uint64_t new_size = commit_pages * page_size;  // at most 2^32 * 2^16: no overflow
  const std::uint64_t fillable = image.size() + kLockBytePageMax + replay.frames_applied * page_size;
  if (new_size > kMaxImageBytes || new_size > fillable)
    return unexpected(MessagesError::wal_mismatch("the -wal file asks for a database larger than Tarnik Import will build"));
  replay.main_padded_bytes = (page_size - image.size() % page_size) % page_size;
  before_resize(image, new_size, hashing);
  image.reserve(new_size);  // exactly: a growth here must not double the block
  image.resize(new_size, 0);
  for (std::uint64_t i = 0; i < replay.frames_applied; ++i) {
    auto frame = wal.subspan(kWalHeaderSize + i * frame_size, frame_size);
    std::uint64_t page = read_be_u32(frame, 0);
    if (page > commit_pages) continue;
    if (hashing != nullptr) hashing->keep_original(std::span(image).subspan((page - 1) * page_size, page_size));
    std::memcpy(image.data() + (page - 1) * page_size, frame.data() + kFrameHeaderSize, page_size);
  }
  replay.database_pages = commit_pages;
  return replay;
} catch (const std::bad_alloc&) {
  return unexpected(MessagesError::unreadable("there is not enough memory for the database image"));
}

}  // namespace tarnik::messages
