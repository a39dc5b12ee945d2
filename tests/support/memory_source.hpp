// A FileSource over files held in memory, for the tests and fuzz targets of backup decryption. It
// records every range it is asked for and can be told to fail from a given read on; it takes reads
// from several threads at once, as the kept copy does. Header-only, so
// the fuzz build, which has no test-support library, can use it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backup-crypto/file_source.hpp"

namespace tarnik::test_support {

class MemorySource final : public backup::FileSource {
 public:
  using Bytes = std::vector<std::uint8_t>;

  struct Range {
    std::string path;
    std::uint64_t offset;
    std::uint64_t length;
    bool operator==(const Range&) const = default;
  };

  MemorySource() = default;
  // One file, copied.
  MemorySource(std::string path, std::span<const std::uint8_t> bytes) {
    files.emplace(std::move(path), Bytes(bytes.begin(), bytes.end()));
  }

  std::map<std::string, Bytes> files;
  mutable std::vector<Range> ranges;
  // When set, the read_range call with this number (counting from 0) fails, and every later one.
  std::optional<std::size_t> fail_from_read;
  // When set, called with each read_range call's number (counting from 0) before it is answered,
  // on the thread that reads.
  std::function<void(std::size_t)> on_read;

  Expected<core::SecureBytes, core::IoError> read_whole(std::string_view path) const override {
    const Bytes& bytes = TRY(find(path));
    return core::SecureBytes(bytes);
  }
  Expected<std::uint64_t, core::IoError> file_size(std::string_view path) const override {
    const Bytes& bytes = TRY(find(path));
    return bytes.size();
  }
  Expected<void, core::IoError> read_range(std::string_view path, std::uint64_t offset,
                                           std::span<std::uint8_t> out) const override {
    std::size_t number = 0;
    {
      std::lock_guard lock(lock_.mutex);
      number = ranges.size();
      ranges.push_back({std::string(path), offset, out.size()});
      if (fail_from_read && ranges.size() > *fail_from_read)
        return unexpected(core::IoError::invalid_data("a chunk failed its check"));
    }
    if (on_read) on_read(number);
    const Bytes& bytes = TRY(find(path));
    if (offset > bytes.size() || out.size() > bytes.size() - offset)
      return unexpected(core::IoError::unexpected_eof("read past the end of a kept file"));
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return {};
  }

 private:
  // Guards `ranges` while reads come in; a copy has its own.
  struct Lock {
    Lock() = default;
    Lock(const Lock&) {}
    Lock& operator=(const Lock&) { return *this; }
    std::mutex mutex;
  };
  mutable Lock lock_;

  Expected<std::reference_wrapper<const Bytes>, core::IoError> find(std::string_view path) const {
    auto found = files.find(std::string(path));
    if (found == files.end()) return unexpected(core::IoError::not_found(std::string(path) + " was not kept"));
    return std::cref(found->second);
  }
};

}  // namespace tarnik::test_support
