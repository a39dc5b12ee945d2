#include "engine/core/hash.hpp"

#include <gtest/gtest.h>

#include "engine/core/encoding.hpp"

namespace tarnik::core {
namespace {

TEST(Hash, KnownVectors) {
  EXPECT_EQ(sha256_hex(as_bytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Hash, StreamingMatchesOneShotAcrossSplits) {
  std::string text(1000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31 + 7);
  auto whole = sha256(as_bytes(text));
  auto whole1 = sha1(as_bytes(text));
  for (std::size_t split : {0u, 1u, 63u, 64u, 65u, 999u, 1000u}) {
    Sha256 h;
    Sha1 h1;
    h.update(as_bytes(std::string_view(text).substr(0, split)));
    h.update(as_bytes(std::string_view(text).substr(split)));
    h1.update(as_bytes(std::string_view(text).substr(0, split)));
    h1.update(as_bytes(std::string_view(text).substr(split)));
    EXPECT_EQ(h.finish(), whole) << split;
    EXPECT_EQ(h1.finish(), whole1) << split;
  }
}

}  // namespace
}  // namespace tarnik::core
