// A heap for tests of code built on the wiping allocator. It serves requests from the system heap and
// records the last one; it keeps a copy of the first `watched_bytes` bytes (at most the block's usable
// size) of every block at the moment it is freed, so a test sees what was left in a block without
// reading freed memory; and it refuses allocations while `refuse` is set. Requests above
// `largest_served` are recorded and refused, so a test can ask for gigabytes without taking them.
// One test at a time: the state is shared.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/core/wiping_allocator.hpp"

namespace tarnik::testing {

struct RecordingHeap {
  enum class Call { none, malloc, calloc, posix_memalign };

  static inline Call last_call = Call::none;
  static inline std::size_t last_alignment = 0;  // 0 unless the last call was posix_memalign
  static inline std::size_t last_size = 0;
  static inline std::size_t allocations = 0;
  static inline bool refuse = false;
  static constexpr std::size_t largest_served = std::size_t{1} << 20;
  static inline std::size_t watched_bytes = 0;
  static inline std::vector<std::vector<std::uint8_t>> freed;
  // Fresh blocks from malloc and posix_memalign hold this byte, as reused heap memory might.
  static constexpr std::uint8_t garbage = 0xEE;

  static void reset() {
    last_call = Call::none;
    last_alignment = last_size = allocations = watched_bytes = 0;
    refuse = false;
    freed.clear();
  }

  static void* malloc(std::size_t size) {
    record(Call::malloc, 0, size);
    if (refuse || size > largest_served) return nullptr;
    void* block = std::malloc(size);
    if (block != nullptr) std::memset(block, garbage, size);
    return block;
  }

  static void* calloc(std::size_t count, std::size_t size) {
    record(Call::calloc, 0, count * size);
    if (refuse || count * size > largest_served) return nullptr;
    return std::calloc(count, size);
  }

  static int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
    record(Call::posix_memalign, alignment, size);
    if (refuse || size > largest_served || alignment > largest_served) return ENOMEM;
    int answer = ::posix_memalign(block, alignment, size);
    if (answer == 0) std::memset(*block, garbage, size);
    return answer;
  }

  static void free(void* block) {
    auto* bytes = static_cast<const std::uint8_t*>(block);
    freed.emplace_back(bytes, bytes + std::min(watched_bytes, malloc_usable_size(block)));
    std::free(block);
  }

  static constexpr core::HeapCalls calls = {&malloc, &calloc, &posix_memalign, &free};

 private:
  static void record(Call call, std::size_t alignment, std::size_t size) {
    last_call = call;
    last_alignment = alignment;
    last_size = size;
    ++allocations;
  }
};

inline bool all_zero(const std::vector<std::uint8_t>& bytes) {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

}  // namespace tarnik::testing
