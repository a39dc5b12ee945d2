// Test helpers of the platform layer: a private temporary folder, whole small files as text, and
// the system's error numbers as error codes.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace tarnik::core::platform::testing {

struct Folder {
  Folder() {
    static int counter = 0;
    path = std::filesystem::temp_directory_path() /
           ("tarnik-files-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  std::filesystem::path path;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::error_code os_error(int number) { return {number, std::system_category()}; }

}  // namespace tarnik::core::platform::testing
