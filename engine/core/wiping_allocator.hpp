// The wiping allocator: every block is overwritten with zeros before it goes back to the heap, and a
// block that must grow moves to a new block (the old one zeroed, then freed); nothing is ever resized
// in place. It keeps no state; it sits on four calls of the system heap, which a test may replace.
//
// Choosing a call: an allocation is plain (malloc, calloc) when its alignment is at most 16 and at
// most its size; every other one is aligned (posix_memalign with the alignment raised to at least 8).
// An alignment above 2^31 fails at once. A release is told the block's size by its owner and wipes
// exactly that many bytes. A failed allocation answers null; the caller treats it as out of memory.
#pragma once

#include <cstddef>

namespace tarnik::core {

// The heap underneath. Tests pass their own to watch a block at the moment it is freed or to refuse
// an allocation; everything else uses system_heap.
struct HeapCalls {
  void* (*malloc)(std::size_t size);
  void* (*calloc)(std::size_t count, std::size_t size);
  int (*posix_memalign)(void** block, std::size_t alignment, std::size_t size);
  void (*free)(void* block);
};

extern const HeapCalls system_heap;

void* allocate(std::size_t alignment, std::size_t size, const HeapCalls& heap = system_heap) noexcept;
void* allocate_zeroed(std::size_t size, std::size_t alignment,
                      const HeapCalls& heap = system_heap) noexcept;

// Wipes size bytes (none when size is 0) and frees the block.
void deallocate(void* block, std::size_t size, const HeapCalls& heap = system_heap) noexcept;

// Copies the first min(old_size, new_size) bytes to a new block of new_size bytes, then wipes the old
// block's old_size bytes and frees it. On failure answers null; the old block is untouched and still
// the caller's.
void* reallocate(void* block, std::size_t old_size, std::size_t alignment, std::size_t new_size,
                 const HeapCalls& heap = system_heap) noexcept;

// Releases a growable buffer's storage: capacity elements of element_size bytes. A capacity (or an
// element size) of 0 means no block was ever taken, and nothing is freed.
void release_buffer(std::size_t capacity, void* block, std::size_t alignment,
                    std::size_t element_size, const HeapCalls& heap = system_heap) noexcept;

// Zeros size bytes in a way the compiler may not drop as a dead store before a free. Never allocates.
void zero_before_release(void* block, std::size_t size) noexcept;

}  // namespace tarnik::core
