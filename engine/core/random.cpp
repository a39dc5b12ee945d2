#include "engine/core/random.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace tarnik::core {

Expected<void, IoError> random_bytes(std::span<std::uint8_t> out) {
  // getentropy hands out at most 256 bytes a call.
  while (!out.empty()) {
    std::size_t n = std::min<std::size_t>(out.size(), 256);
    if (getentropy(out.data(), n) != 0) return unexpected(IoError::no_random_numbers(errno));
    out = out.subspan(n);
  }
  return {};
}

}  // namespace tarnik::core
