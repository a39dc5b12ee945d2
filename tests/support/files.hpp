// Files for tests: a private temporary folder that goes with everything in it, and whole files
// read and written as bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik::test_support {

using Bytes = std::vector<std::uint8_t>;

// The bytes of `text`.
inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A new folder of its own under the system's temporary folder, removed with everything in it when
// the object goes. Throws std::runtime_error when no folder can be made.
struct TempDir {
  TempDir();
  explicit TempDir(const std::filesystem::path& parent);  // made in `parent`, not the system's temporary folder
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path path;
};

// Writes bytes to a file, replacing it; throws std::runtime_error when it cannot.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
Bytes read_file(const std::filesystem::path& path);  // empty when the file does not exist
std::string text_of(const std::filesystem::path& path);  // the same, as text
// The names of a folder's entries; none when it is not there.
std::set<std::string> entry_names(const std::filesystem::path& folder);

}  // namespace tarnik::test_support
