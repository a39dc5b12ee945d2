/*
 * Checks the wiping allocator on a heap that records its calls and can be told to refuse: which
 * call a request ends in, what a block holds when it is freed, and what survives a failure. A
 * freed block can't be read any more, so a test sets watched_bytes before the release and inspects
 * the copy in Heap::freed afterwards. The allocator is handed Heap::calls each time, as its
 * default would be the system heap.
 */
#include "engine/core/wiping_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/support/recording_heap.hpp"

namespace tarnik::core {
namespace {

using testing::all_zero;
using Heap = testing::RecordingHeap;
using Call = Heap::Call;

// The recording heap's state is static and so shared by the whole process; it is reset on both
// sides of a test to keep records and settings from leaking into another.
class WipingAllocator : public ::testing::Test {
 protected:
  void SetUp() override { Heap::reset(); }
  void TearDown() override { Heap::reset(); }

  // A block of the given size filled with 1, 2, 3, ...
  static void* patterned(std::size_t alignment, std::size_t size) {
    auto* block = static_cast<std::uint8_t*>(allocate(alignment, size, Heap::calls));
    // The values start at 1 so that no byte is zero and a wiped byte can be told from an untouched
    // one. That holds up to 255 bytes; the next value would wrap to 0.
    for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<std::uint8_t>(i + 1);
    return block;
  }
  static bool holds_pattern(const void* block, std::size_t size) {
    auto* bytes = static_cast<const std::uint8_t*>(block);
    for (std::size_t i = 0; i < size; ++i)
      if (bytes[i] != static_cast<std::uint8_t>(i + 1)) return false;
    return true;
  }
};

TEST_F(WipingAllocator, ChoosesPlainOrAlignedCall) {
  struct Case {
    std::size_t alignment, size;
    Call call;
    // 0 for malloc, which is passed no alignment.
    std::size_t alignment_asked;
  };
  const Case cases[] = {
      {8, 4, Call::posix_memalign, 8},     // alignment above the size
      {32, 64, Call::posix_memalign, 32},  // alignment above 16
      {2, 1, Call::posix_memalign, 8},     // raised to 8
      {8, 64, Call::malloc, 0},
      {16, 16, Call::malloc, 0},
  };
  for (const Case& c : cases) {
    void* block = allocate(c.alignment, c.size, Heap::calls);
    ASSERT_NE(block, nullptr) << c.alignment << "/" << c.size;
    EXPECT_EQ(Heap::last_call, c.call) << c.alignment << "/" << c.size;
    EXPECT_EQ(Heap::last_alignment, c.alignment_asked) << c.alignment << "/" << c.size;
    EXPECT_EQ(Heap::last_size, c.size);
    // Measured against the alignment the caller wanted, not the raised one: for the 2/1 case that
    // is 2, although 8 was asked of the heap.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % c.alignment, 0u);
    deallocate(block, c.size, Heap::calls);
  }
}

TEST_F(WipingAllocator, FailsOnHugeAlignmentOrARefusingHeap) {
  // Has to come first in this test: Call::none can only be seen while the heap has not been called
  // since the reset. 2^32 is just the next power of two after the limit.
  EXPECT_EQ(allocate(std::size_t{1} << 32, 64, Heap::calls), nullptr);
  EXPECT_EQ(Heap::last_call, Call::none);  // refused before asking the heap

  EXPECT_EQ(allocate(std::size_t{1} << 31, 64, Heap::calls), nullptr);  // the heap says no
  EXPECT_EQ(Heap::last_call, Call::posix_memalign);
  EXPECT_EQ(Heap::last_alignment, std::size_t{1} << 31);

  Heap::refuse = true;
  // The two requests cover both paths, malloc for 8/64 and posix_memalign for 32/64. The second
  // also shows that a null block is not cleared.
  EXPECT_EQ(allocate(8, 64, Heap::calls), nullptr);
  EXPECT_EQ(allocate_zeroed(64, 32, Heap::calls), nullptr);
}

TEST_F(WipingAllocator, ZeroedBlocksAreZeroOnBothPaths) {
  // With 100 bytes, alignment 8 is plain and gets calloc, while 64 is above 16 and gets an aligned
  // block that the allocator clears itself.
  for (std::size_t alignment : {8u, 64u}) {
    auto* block = static_cast<std::uint8_t*>(allocate_zeroed(100, alignment, Heap::calls));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Heap::last_call, alignment == 8 ? Call::calloc : Call::posix_memalign);
    EXPECT_TRUE(all_zero({block, block + 100})) << alignment;
    deallocate(block, 100, Heap::calls);
  }
}

TEST_F(WipingAllocator, DeallocateWipesExactlyTheOwnersSize) {
  struct Case {
    std::size_t told, zeroed;
  };
  // Told 40 for a block of 64, the release must zero bytes 0 to 39 and leave 41 to 64 in the rest,
  // showing that the size comes from the caller alone.
  for (Case c : {Case{64, 64}, Case{40, 40}, Case{0, 0}}) {  // size 0: freed, nothing written
    Heap::freed.clear();
    Heap::watched_bytes = 64;
    void* block = patterned(8, 64);
    deallocate(block, c.told, Heap::calls);
    ASSERT_EQ(Heap::freed.size(), 1u) << c.told;
    const auto& left = Heap::freed[0];
    EXPECT_TRUE(all_zero({left.begin(), left.begin() + c.zeroed})) << c.told;
    for (std::size_t i = c.zeroed; i < 64; ++i)
      EXPECT_EQ(left[i], static_cast<std::uint8_t>(i + 1)) << c.told << " byte " << i;
  }
}

TEST_F(WipingAllocator, ReallocateMovesContentsAndWipesTheOldBlock) {
  struct Case {
    std::size_t from, to;
  };
  // Both directions keep 40 bytes, the smaller size. When growing, the 60 bytes after them have no
  // defined content and are not checked.
  for (Case c : {Case{100, 40}, Case{40, 100}}) {
    Heap::freed.clear();
    // Covers the whole old block, so when shrinking the 60 bytes that were not copied must be
    // wiped too.
    Heap::watched_bytes = c.from;
    void* old = patterned(8, c.from);
    void* moved = reallocate(old, c.from, 8, c.to, Heap::calls);
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, old);
    EXPECT_EQ(Heap::last_size, c.to);
    EXPECT_TRUE(holds_pattern(moved, std::min(c.from, c.to))) << c.from << "->" << c.to;
    ASSERT_EQ(Heap::freed.size(), 1u);
    EXPECT_TRUE(all_zero(Heap::freed[0])) << c.from << "->" << c.to;
    deallocate(moved, c.to, Heap::calls);
  }
}

TEST_F(WipingAllocator, FailedReallocateLeavesTheOldBlockAsItWas) {
  void* old = patterned(8, 40);
  // Switched on only once the old block exists, because patterned writes to its block without
  // checking for null.
  Heap::refuse = true;
  EXPECT_EQ(reallocate(old, 40, 8, 100, Heap::calls), nullptr);
  EXPECT_TRUE(Heap::freed.empty());
  EXPECT_TRUE(holds_pattern(old, 40));
  deallocate(old, 40, Heap::calls);
}

TEST_F(WipingAllocator, ReleaseBufferWipesTheWholeCapacity) {
  release_buffer(0, nullptr, 8, 8, Heap::calls);  // nothing was ever taken
  EXPECT_TRUE(Heap::freed.empty());

  Heap::watched_bytes = 80;
  // Ten elements of 8 bytes make the 80 bytes that are allocated, watched and expected to be zero.
  void* storage = patterned(8, 80);
  release_buffer(10, storage, 8, 8, Heap::calls);
  ASSERT_EQ(Heap::freed.size(), 1u);
  EXPECT_TRUE(all_zero(Heap::freed[0]));
}

}  // namespace
}  // namespace tarnik::core
