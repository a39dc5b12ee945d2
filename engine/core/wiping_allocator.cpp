/*
 * Serves blocks from whichever heap calls it is handed and overwrites them with zeros on the way
 * back. is_plain picks the heap call for both kinds of allocation, and reallocate is composed of
 * an allocate, a copy and a deallocate. A block must be released through the same HeapCalls that
 * supplied it, since nothing here remembers where it came from.
 */
#include "engine/core/wiping_allocator.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tarnik::core {
namespace {

constexpr std::size_t largest_alignment = std::size_t{1} << 31;
constexpr std::size_t largest_plain_alignment = 16;
constexpr std::size_t smallest_aligned_alignment = 8;

// malloc need only align for objects that fit in the requested size, so 4 bytes aligned to 8 take
// the aligned path.
bool is_plain(std::size_t alignment, std::size_t size) {
  return alignment <= largest_plain_alignment && alignment <= size;
}

void* allocate_aligned(std::size_t alignment, std::size_t size, const HeapCalls& heap) {
  if (alignment > largest_alignment) return nullptr;
  void* block = nullptr;
  // posix_memalign rejects alignments smaller than a pointer, so 1, 2 and 4 are raised to 8. It
  // reports failure through its result.
  if (heap.posix_memalign(&block, std::max(alignment, smallest_aligned_alignment), size) != 0)
    return nullptr;
  return block;
}

}  // namespace

// Constant-initialised, so it is ready before any constructor of the program runs.
constinit const HeapCalls system_heap = {&::malloc, &::calloc, &::posix_memalign, &::free};

void zero_before_release(void* block, std::size_t size) noexcept {
  std::memset(block, 0, size);
  // The empty statement claims to read the block's memory, so the stores above stay.
  asm volatile("" : : "r"(block) : "memory");
}

void* allocate(std::size_t alignment, std::size_t size, const HeapCalls& heap) noexcept {
  if (is_plain(alignment, size)) return heap.malloc(size);
  return allocate_aligned(alignment, size, heap);
}

void* allocate_zeroed(std::size_t size, std::size_t alignment, const HeapCalls& heap) noexcept {
  if (is_plain(alignment, size)) return heap.calloc(size, 1);
  void* block = allocate_aligned(alignment, size, heap);
  // Unlike calloc, posix_memalign leaves the contents undefined.
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void deallocate(void* block, std::size_t size, const HeapCalls& heap) noexcept {
  if (size != 0) zero_before_release(block, size);
  heap.free(block);
}

void* reallocate(void* block, std::size_t old_size, std::size_t alignment, std::size_t new_size,
                 const HeapCalls& heap) noexcept {
  void* moved = allocate(alignment, new_size, heap);
  if (moved == nullptr) return nullptr;
  std::size_t kept = std::min(old_size, new_size);
  // memcpy may not be given a null pointer even for zero bytes, so an empty old block skips it.
  if (kept != 0) std::memcpy(moved, block, kept);
  deallocate(block, old_size, heap);
  return moved;
}

void release_buffer(std::size_t capacity, void* block, [[maybe_unused]] std::size_t alignment,
                    std::size_t element_size, const HeapCalls& heap) noexcept {
  // A buffer's capacity was allocated, so its byte count fits in a size_t.
  std::size_t bytes = capacity * element_size;
  if (bytes == 0) return;
  zero_before_release(block, bytes);
  heap.free(block);
}

}  // namespace tarnik::core
