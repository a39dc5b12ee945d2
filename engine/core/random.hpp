// Random bytes from the kernel (getentropy), for keys, salts, nonces and names.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"

namespace tarnik::core {

// Fails with IoError::no_random_numbers, which keeps the system's errno.
Expected<void, IoError> random_bytes(std::span<std::uint8_t> out);

}  // namespace tarnik::core
