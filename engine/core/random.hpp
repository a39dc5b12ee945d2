// Random bytes from the kernel (getentropy), for keys, salts, nonces and names.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/core/expected.hpp"

namespace tarnik::core {

struct RandomError {
  int error_number = 0;
  std::string text() const { return "random bytes could not be drawn"; }
};

Expected<void, RandomError> random_bytes(std::span<std::uint8_t> out);

}  // namespace tarnik::core
