/*
 * Supplies SQLite with memory methods built on the wiping allocator and registers them once per
 * process. Each block carries its requested size in a header in front of the address SQLite sees,
 * and free, resize and size queries step back to that header. The heap behind the blocks and the
 * outcome of the registration are process-wide atomics.
 */
#include "engine/core/sqlite_memory.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <sqlite3.h>

namespace tarnik::core {
namespace {

constexpr std::uint64_t header_size = 16;
constexpr std::size_t block_alignment = 16;

// Blocks do not record their heap: one is freed through whichever heap is set at that moment, so
// switch heaps only while no block is live.
std::atomic<const HeapCalls*> block_heap{&system_heap};
std::once_flag install_flag;
std::atomic<bool> configure_failed{false};
std::atomic<int> configure_code{SQLITE_OK};

const HeapCalls& heap() { return *block_heap.load(std::memory_order_acquire); }

// Sizes are worked out unsigned in 64 bits: n + 16 cannot overflow for any int n.
void* allocate_block(std::uint64_t n) {
  auto* block = static_cast<std::uint64_t*>(allocate(block_alignment, n + header_size, heap()));
  if (block == nullptr) return nullptr;
  block[0] = n;
  // Two 8-byte words on is offset 16; a request for 100 bytes takes 116 from the heap.
  return block + 2;
}

std::uint64_t* header_of(void* p) { return static_cast<std::uint64_t*>(p) - 2; }

}  // namespace

void* allocate_sqlite_block(int n) {
  if (n <= 0) return nullptr;
  return allocate_block(static_cast<std::uint64_t>(n));
}

void free_sqlite_block(void* p) {
  if (p == nullptr) return;
  std::uint64_t* header = header_of(p);
  deallocate(header, header[0] + header_size, heap());
}

void* resize_sqlite_block(void* p, int n) {
  if (p == nullptr) return allocate_sqlite_block(n);
  // The old block stays valid and still belongs to the caller, as it does when the allocation
  // below fails.
  if (n <= 0) return nullptr;
  void* moved = allocate_block(static_cast<std::uint64_t>(n));
  if (moved == nullptr) return nullptr;
  std::uint64_t* old_header = header_of(p);
  std::uint64_t old_n = old_header[0];
  // Copies the smaller of the two sizes: going from 100 to 40 bytes copies 40, from 40 to 100 also
  // 40.
  std::memcpy(moved, p, std::min(old_n, static_cast<std::uint64_t>(n)));
  deallocate(old_header, old_n + header_size, heap());
  return moved;
}

int sqlite_block_size(void* p) {
  if (p == nullptr) return 0;
  return static_cast<int>(static_cast<std::uint32_t>(header_of(p)[0]));
}

// Adding 7 and clearing the low three bits turns 13 into 16 and leaves 16 as it is.
int round_sqlite_size(int n) { return static_cast<int>((static_cast<std::uint32_t>(n) + 7u) & ~7u); }

int init_sqlite_memory(void*) { return SQLITE_OK; }

void shutdown_sqlite_memory(void*) {}

void configure_sqlite_memory() {
  // SQLite keeps its own copy of the record.
  sqlite3_mem_methods methods = {
      allocate_sqlite_block, free_sqlite_block,  resize_sqlite_block,    sqlite_block_size,
      round_sqlite_size,     init_sqlite_memory, shutdown_sqlite_memory, nullptr,
  };
  int code = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
  configure_code.store(code);
  configure_failed.store(code != SQLITE_OK);
  if (code != SQLITE_OK)
    std::fprintf(stderr,
                 "SQLITEMEMORY: sqlite3_config refused the wiping memory methods (result code %d); "
                 "SQLite keeps its own\n",
                 code);
}

// A refused configuration returns normally and so counts as done; later calls do not try again.
void install_sqlite_memory() { std::call_once(install_flag, configure_sqlite_memory); }

SqliteMemoryResult sqlite_memory_result() {
  // Before any configuration this reads as success, since the initial values are false and
  // SQLITE_OK.
  return {configure_failed.load(), configure_code.load()};
}

void use_heap_for_sqlite_blocks(const HeapCalls* heap) {
  block_heap.store(heap != nullptr ? heap : &system_heap, std::memory_order_release);
}

}  // namespace tarnik::core
