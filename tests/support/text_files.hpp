// Test helpers of the platform layer: a private temporary folder, whole small files as text, and
// the system's error numbers as error codes.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "tests/support/files.hpp"

namespace tarnik::core::platform::testing {

using Folder = test_support::TempDir;

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::error_code os_error(int number) { return {number, std::system_category()}; }

}  // namespace tarnik::core::platform::testing
