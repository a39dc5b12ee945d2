// Rewrites the checksums of an SQLite write-ahead log after its bytes were changed: the header's,
// then the chain of every whole frame, with the word order its magic names. Tests and the log fuzzer
// forge logs with it that a replay trusts as far as their other fields allow. Header only, so the
// fuzz build can use it without the rest of the test support.
#pragma once

#include <cstdint>
#include <span>

#include "engine/core/bytes.hpp"
#include "engine/messages/wal.hpp"

namespace tarnik::test_support {

inline void reseal_wal(std::span<std::uint8_t> wal) {
  using messages::wal_checksum;
  if (wal.size() < 32) return;
  const bool big_endian = *core::read_be<std::uint32_t>(wal, 0) & 1;
  const std::size_t page_size = *core::read_be<std::uint32_t>(wal, 8);
  auto store = [&](std::size_t at, messages::WalChecksum sums) {
    core::write_be<std::uint32_t>(wal.data() + at, sums.s1);
    core::write_be<std::uint32_t>(wal.data() + at + 4, sums.s2);
  };
  auto sums = wal_checksum(wal.first(24), {}, big_endian);
  store(24, sums);
  if (page_size % 8 != 0) return;
  for (std::size_t at = 32; at + 24 + page_size <= wal.size(); at += 24 + page_size) {
    sums = wal_checksum(wal.subspan(at, 8), sums, big_endian);
    sums = wal_checksum(wal.subspan(at + 24, page_size), sums, big_endian);
    store(at + 16, sums);
  }
}

}  // namespace tarnik::test_support
