// Test helpers of the kept copy: keys and plaintexts made to order, files sealed in memory, and the
// PyNaCl oracle (kept_oracle.py) run under Debian's Python.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/core/encoding.hpp"
#include "engine/kept/kept_file.hpp"
#include "tests/support/command.hpp"
#include "tests/support/expected.hpp"
#include "tests/support/files.hpp"
#include "tests/support/source_paths.hpp"

namespace tarnik::kept::testing {

using test_support::Bytes;
using test_support::error_of;
using test_support::read_file;
using test_support::write_file;
using test_support::TempDir;
namespace fs = std::filesystem;

inline CopyKey test_key(std::uint8_t seed) {
  std::array<std::uint8_t, CopyKey::kSize> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return CopyKey(bytes);
}

// The oracle's plaintext: byte i is (i * 7) % 251, a pattern with no period of a chunk's length.
inline Bytes pattern(std::size_t length) {
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(i * 7 % 251);
  return out;
}

inline Bytes to_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Seals `plaintext` in memory, written in pieces of `piece` bytes.
inline Bytes seal(std::span<const std::uint8_t> plaintext, const CopyKey& key, std::size_t piece = 5000) {
  auto writer = KeptFileWriter::to_memory(key);
  EXPECT_TRUE(writer.has_value());
  for (std::size_t at = 0; at < plaintext.size(); at += piece)
    EXPECT_TRUE(writer->write(plaintext.subspan(at, std::min(piece, plaintext.size() - at))).has_value());
  EXPECT_TRUE(writer->finish().has_value());
  return to_bytes(writer->take_sealed().span());
}

inline std::string key_hex(const CopyKey& key) { return core::hex_encode(key.bytes()); }

// Runs the oracle with `args` and answers what it printed; a failing run fails the test.
inline std::string oracle(const std::string& args) {
  return test_support::command_output("/usr/bin/python3 " + test_support::source_file("engine/kept/kept_oracle.py") +
                                      " " + args);
}

}  // namespace tarnik::kept::testing
