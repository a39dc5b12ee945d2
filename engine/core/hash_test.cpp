#include "engine/core/hash.hpp"
#include "engine/core/sha256_beside.hpp"

#include <gtest/gtest.h>

#include "engine/core/encoding.hpp"
#include "tests/support/refused_digests.hpp"

namespace tarnik::core {
namespace {

constexpr std::size_t kHandOverPiece = 256 * 1024;  // what the tests of Sha256Beside hand over at a time

// Bytes of no short period, large enough that the hashing thread is far behind once they are handed over.
std::vector<std::uint8_t> patterned(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 4093);
  return bytes;
}

TEST(Hash, KnownVectors) {
  EXPECT_EQ(sha256_hex(as_bytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Hash, StreamingMatchesOneShotAcrossSplits) {
  std::string text(1000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31 + 7);
  auto whole = sha256(as_bytes(text)).value();
  auto whole1 = sha1(as_bytes(text)).value();
  for (std::size_t split : {0u, 1u, 63u, 64u, 65u, 999u, 1000u}) {
    Sha256 h;
    Sha1 h1;
    h.update(as_bytes(std::string_view(text).substr(0, split)));
    h.update(as_bytes(std::string_view(text).substr(split)));
    h1.update(as_bytes(std::string_view(text).substr(0, split)));
    h1.update(as_bytes(std::string_view(text).substr(split)));
    EXPECT_EQ(h.finish().value(), whole) << split;
    EXPECT_EQ(h1.finish().value(), whole1) << split;
  }
}

// Spans handed to the hashing thread and spans hashed on the caller's, in any mix, make the digest of
// the bytes in the order given; a span may be reused once wait() has returned.
TEST(Hash, Sha256BesideKeepsTheOrder) {
  std::vector<std::uint8_t> bytes(1 << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const auto whole = sha256(bytes).value();
  const std::vector<std::vector<std::size_t>> splits = {
      {},                                  // nothing handed over but the rest at finish
      {100},                               // small, then one large rest
      {65536, 10, 200000, 65535, 1},       // large and small mixed
      {300000, 300000, 300000},            // large only
  };
  for (const auto& split : splits) {
    Sha256Beside h;
    std::size_t at = 0;
    for (std::size_t n : split) {
      h.add(std::span(bytes).subspan(at, n));
      at += n;
    }
    h.add(std::span(bytes).subspan(at));
    EXPECT_EQ(h.finish().value(), whole) << split.size();
  }
  std::vector<std::uint8_t> reused(bytes.begin(), bytes.begin() + 100000);
  Sha256Beside h;
  h.add(reused);
  h.wait();
  std::copy(bytes.begin() + 100000, bytes.begin() + 200000, reused.begin());
  h.add(reused);
  EXPECT_EQ(h.finish().value(), sha256(std::span(bytes).first(200000)).value());
}

// Bytes handed over and then changed after keep_original() hash as they were handed over, wherever
// the hashing has got to: at the start, in the middle, at the end, across the hand-over pieces, the
// same bytes kept twice, and ranges overlapping bytes already kept.
TEST(Hash, Sha256BesideKeepsTheOriginalsOfBytesChanged) {
  constexpr std::size_t kSize = 48 << 20;  // far more than the thread hashes before the changes are made
  constexpr std::size_t kPiece = kHandOverPiece;
  const std::vector<std::uint8_t> original = patterned(kSize);
  const auto whole = sha256(original).value();
  struct Change {
    std::size_t at, length;
  };
  const Change changes[] = {
      {0, 4096},                      // the start
      {18, 2},                        // within bytes already kept
      {kSize / 2, 4096},              // the middle
      {kSize / 2 - 100, 4296},        // over the middle's kept bytes, on both sides
      {kPiece - 10, 20},              // across two hand-over pieces
      {kSize - 4096, 4096},           // the end
      {kSize - 4096, 4096},           // the same again
      {3 * kPiece, 2 * kPiece + 1},   // larger than a piece
  };
  std::vector<std::uint8_t> bytes = original;
  Sha256Beside h;
  for (std::size_t at = 0; at < kSize; at += kPiece) h.add(std::span(bytes).subspan(at, kPiece));
  auto change = [&](std::size_t at, std::size_t length) {
    auto range = std::span(bytes).subspan(at, length);
    h.keep_original(range);
    std::fill(range.begin(), range.end(), std::uint8_t{0xEE});
  };
  for (const auto& c : changes) change(c.at, c.length);
  for (std::size_t i = 0; i < 100; ++i) change(kSize - 2 * kPiece + 16 * i, 8);  // many in one piece
  EXPECT_EQ(h.finish().value(), whole);

  // Dropped with most still to hash: it stops at once, before the bytes go.
  auto owned = std::make_unique<std::vector<std::uint8_t>>(original);
  {
    Sha256Beside dropped;
    dropped.add(*owned);
    dropped.keep_original(std::span(*owned).subspan(kSize - 10));
  }
  owned.reset();
}

// Once wait_for() has returned, the bytes asked for, and those handed over before them, may change.
TEST(Hash, Sha256BesideWaitsForTheBytesAsked) {
  constexpr std::size_t kSize = 16 << 20;
  std::vector<std::uint8_t> bytes = patterned(kSize);
  const auto whole = sha256(bytes).value();
  Sha256Beside h;
  for (std::size_t at = 0; at < kSize; at += kHandOverPiece) h.add(std::span(bytes).subspan(at, kHandOverPiece));
  for (std::size_t end : {kHandOverPiece / 2, kSize / 2 + 10, kSize}) {
    h.wait_for(std::span(bytes).subspan(end - 10, 10));
    std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{0xEE});
  }
  EXPECT_EQ(h.finish().value(), whole);
}

TEST(Hash, OpenSslFailingIsAnErrorValue) {
  {
    test_support::RefusedDigests refused;
    auto one_shot = sha256(as_bytes("abc"));
    ASSERT_FALSE(one_shot);
    EXPECT_EQ(one_shot.error().text(), "SHA-256 could not be computed");
    auto hex = sha1_hex("abc");
    ASSERT_FALSE(hex);
    EXPECT_EQ(hex.error().text(), "SHA-1 could not be computed");
    Sha256 streaming;
    streaming.update(as_bytes("abc"));
    EXPECT_FALSE(streaming.finish());
  }
  EXPECT_EQ(sha1_hex("abc").value(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace tarnik::core
