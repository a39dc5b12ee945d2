/*
 * Rounds a buffer inward to whole 2 MiB pages and advises only those, ignoring the result.
 */
#include "engine/core/platform/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tarnik::core::platform {

void advise_huge_pages(void* data, std::size_t size) noexcept {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  auto begin = reinterpret_cast<std::uintptr_t>(data);
  if (size < kHugePage || begin > UINTPTR_MAX - size) return;
  // From 1 MiB, a 3 MiB buffer gives first 2 MiB, last 4 MiB.
  std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace tarnik::core::platform
