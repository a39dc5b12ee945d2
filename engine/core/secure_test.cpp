#include "engine/core/secure.hpp"

#include <gtest/gtest.h>

#include "engine/core/random.hpp"
#include "tests/support/recording_heap.hpp"

namespace tarnik::core {
namespace {

TEST(SecureBytes, GrowsShrinksAndMoves) {
  SecureBytes b;
  std::uint8_t chunk[100];
  for (int i = 0; i < 100; ++i) chunk[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 50; ++i) b.append(chunk);  // several moves to new blocks
  ASSERT_EQ(b.size(), 5000u);
  EXPECT_EQ(b[4999], 99);
  b.resize(10);
  b.resize(20);
  EXPECT_EQ(b[9], 9);
  EXPECT_EQ(b[10], 0);  // shrinking wiped the tail, growing shows zeros
  SecureBytes moved = std::move(b);
  EXPECT_EQ(moved.size(), 20u);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(moved.copy().span()[3], 3);
}

// The recording heap keeps a copy of each block as it is freed: growing (by append and by resize)
// gives back the old block and destruction the last one, each already zeroed. The heap goes with
// the bytes when they move.
TEST(SecureBytes, WipesEachBlockItGivesBack) {
  using Heap = testing::RecordingHeap;
  Heap::reset();
  Heap::watched_bytes = 16;
  const std::vector<std::uint8_t> secret(16, 0xAB);
  {
    SecureBytes held(Heap::calls);
    held.append(secret);
    held.append(std::span(secret).first(1));
    ASSERT_EQ(Heap::freed.size(), 1u);
    held.resize(100);
    ASSERT_EQ(Heap::freed.size(), 2u);
    EXPECT_EQ(held[16], 0xAB);
    SecureBytes moved = std::move(held);
    EXPECT_EQ(Heap::freed.size(), 2u);
  }
  ASSERT_EQ(Heap::freed.size(), 3u);
  EXPECT_EQ(Heap::allocations, 3u);
  for (const auto& block : Heap::freed) {
    EXPECT_EQ(block.size(), 16u);
    EXPECT_TRUE(testing::all_zero(block));
  }
  Heap::reset();
}

TEST(SecureBytes, WipeClearsEveryByte) {
  std::uint8_t buffer[64];
  std::fill(std::begin(buffer), std::end(buffer), 0xAA);
  wipe(buffer, sizeof buffer);
  for (auto b : buffer) EXPECT_EQ(b, 0);
}

TEST(SecureString, HoldsTextAndComparesInConstantTime) {
  SecureString s("pass");
  s.append("word");
  EXPECT_EQ(s.view(), "password");
  SecureString t = s.copy();
  EXPECT_TRUE(constant_time_equal(s.bytes(), t.bytes()));
  t.append("!");
  EXPECT_FALSE(constant_time_equal(s.bytes(), t.bytes()));
}

TEST(Random, FillsLargeBuffersAndDiffers) {
  std::vector<std::uint8_t> a(1000), b(1000);  // more than one getentropy call
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tarnik::core
