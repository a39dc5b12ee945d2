// A FileSource over one file in memory, for the backup decryption targets.
#pragma once

#include <algorithm>
#include <span>
#include <string>

#include "engine/backup-crypto/file_source.hpp"

namespace tarnik::backup::fuzzing {

class MemorySource final : public FileSource {
 public:
  // The bytes are viewed, not copied, so the caller's buffer must outlive this object.
  MemorySource(std::string path, std::span<const std::uint8_t> bytes) : path_(std::move(path)), bytes_(bytes) {}

  Expected<core::SecureBytes, core::IoError> read_whole(std::string_view path) const override {
    TRY_VOID(check(path));
    return core::SecureBytes(bytes_);
  }
  Expected<std::uint64_t, core::IoError> file_size(std::string_view path) const override {
    TRY_VOID(check(path));
    return bytes_.size();
  }
  Expected<void, core::IoError> read_range(std::string_view path, std::uint64_t offset,
                                           std::span<std::uint8_t> out) const override {
    TRY_VOID(check(path));
    // Subtracting after the first test avoids a sum that could wrap for a huge offset. Of 10
    // bytes, offset 8 with 3 wanted is refused, since 3 > 2; offset 10 with an empty out passes.
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
      return unexpected(core::IoError::unexpected_eof("read past the end of a kept file"));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return {};
  }

 private:
  // Each read calls this first, so a path that differs at all from the one given at construction
  // gets not_found, whatever the offset.
  Expected<void, core::IoError> check(std::string_view path) const {
    if (path != path_) return unexpected(core::IoError::not_found(std::string(path) + " was not kept"));
    return {};
  }
  std::string path_;
  std::span<const std::uint8_t> bytes_;
};

}  // namespace tarnik::backup::fuzzing
