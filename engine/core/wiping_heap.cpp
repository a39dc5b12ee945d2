#include "engine/core/wiping_heap.hpp"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "engine/core/platform/files.hpp"
#include "engine/core/wiping_allocator.hpp"

// glibc's allocator under its own names; these stay glibc's when the public names below are ours.
extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;
void* __libc_valloc(std::size_t size) noexcept;
void* __libc_pvalloc(std::size_t size) noexcept;
void __libc_free(void* block) noexcept;
}

namespace tarnik::core {
namespace {

std::atomic<HeapReleaseHook> release_hook{nullptr};

// Fresh memory is dear: the system clears and maps it one small page at a time as it is first
// written, which on a virtual machine can cost more than the work done in it. glibc hands the free
// top of its heap back to the system beyond a threshold that starts small and grows with the largest
// block freed, so a burst of small blocks (a property list read, a conversation loaded) is often
// mapped afresh each time. Its two thresholds are therefore fixed at the start: up to kKeptTop bytes
// free at the top of the heap stay in it, and blocks of kLargeBlock bytes or more get mappings of
// their own, asked to sit on large pages (mapped in a few large steps), and go back to the system
// whole when freed.
constexpr std::size_t kLargeBlock = std::size_t{4} << 20;
constexpr int kKeptTop = 16 << 20;

[[maybe_unused]] const bool thresholds_set =
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock)) == 1 && mallopt(M_TRIM_THRESHOLD, kKeptTop) == 1;

void* on_large_pages(void* block, std::size_t size) noexcept {
  if (block != nullptr && size >= kLargeBlock)
    platform::use_large_pages({static_cast<std::uint8_t*>(block), size});
  return block;
}

void* libc_malloc(std::size_t size) noexcept { return on_large_pages(__libc_malloc(size), size); }

void* libc_calloc(std::size_t count, std::size_t size) noexcept {
  std::size_t bytes = 0;
  void* block = __libc_calloc(count, size);
  if (!__builtin_mul_overflow(count, size, &bytes)) on_large_pages(block, bytes);
  return block;
}

void* libc_memalign(std::size_t alignment, std::size_t size) noexcept {
  return on_large_pages(__libc_memalign(alignment, size), size);
}

int libc_posix_memalign(void** block, std::size_t alignment, std::size_t size) {
  void* aligned = libc_memalign(alignment, size);
  if (aligned == nullptr) return ENOMEM;
  *block = aligned;
  return 0;
}

void libc_free(void* block) {
  if (HeapReleaseHook hook = release_hook.load(std::memory_order_acquire))
    hook(block, malloc_usable_size(block));
  __libc_free(block);
}

constinit const HeapCalls libc_heap = {&libc_malloc, &libc_calloc, &libc_posix_memalign, &libc_free};

// Every byte of the block the owner could have used, which is the whole usable size.
void release(void* block) noexcept {
  if (block == nullptr) return;
  deallocate(block, malloc_usable_size(block), libc_heap);
}

void* reallocate_block(void* block, std::size_t size) noexcept {
  if (block == nullptr) return libc_malloc(size);
  if (size == 0) {  // glibc's meaning: the block is freed and there is no new one
    release(block);
    return nullptr;
  }
  return reallocate(block, malloc_usable_size(block), alignof(std::max_align_t), size, libc_heap);
}

// operator new: retry through the new-handler, then throw.
void* new_block(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  for (;;) {
    void* block = alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? libc_malloc(size)
                                                                : allocate(alignment, size, libc_heap);
    if (block != nullptr) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* new_block_or_null(std::size_t size, std::size_t alignment) noexcept {
  try {
    return new_block(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

constexpr std::size_t plain_alignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

}  // namespace

void set_heap_release_hook(HeapReleaseHook hook) noexcept {
  release_hook.store(hook, std::memory_order_release);
}

}  // namespace tarnik::core

using tarnik::core::libc_calloc;
using tarnik::core::libc_malloc;
using tarnik::core::libc_memalign;
using tarnik::core::new_block;
using tarnik::core::new_block_or_null;
using tarnik::core::plain_alignment;
using tarnik::core::release;

extern "C" {

void* malloc(std::size_t size) noexcept { return libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) noexcept { return libc_calloc(count, size); }

void free(void* block) noexcept { release(block); }

void* realloc(void* block, std::size_t size) noexcept {
  return tarnik::core::reallocate_block(block, size);
}

void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return tarnik::core::reallocate_block(block, bytes);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof(void*) != 0)
    return EINVAL;
  void* aligned = tarnik::core::allocate(alignment, size, tarnik::core::libc_heap);
  if (aligned == nullptr) return ENOMEM;
  *block = aligned;
  return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept { return libc_memalign(alignment, size); }

void* memalign(std::size_t alignment, std::size_t size) noexcept { return libc_memalign(alignment, size); }

void* valloc(std::size_t size) noexcept { return __libc_valloc(size); }

void* pvalloc(std::size_t size) noexcept { return __libc_pvalloc(size); }

}  // extern "C"

void* operator new(std::size_t size) { return new_block(size, plain_alignment); }
void* operator new[](std::size_t size) { return new_block(size, plain_alignment); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return new_block_or_null(size, plain_alignment);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return new_block_or_null(size, plain_alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return new_block(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return new_block(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return new_block_or_null(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return new_block_or_null(size, static_cast<std::size_t>(alignment));
}

// Every delete wipes the block's whole usable size, which covers any size the caller passes.
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  release(block);
}
