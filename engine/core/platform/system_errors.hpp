// For the platform layer's own sources: the system's last error as an error_code, and a call's
// answer of 0 or -1 as a FileResult.
#pragma once

#include <cerrno>
#include <system_error>

#include "engine/core/platform/files.hpp"

namespace tarnik::core::platform {

inline std::error_code last_system_error() { return {errno, std::system_category()}; }

inline FileResult checked_call(int result) {
  if (result != 0) return unexpected(last_system_error());
  return {};
}

}  // namespace tarnik::core::platform
