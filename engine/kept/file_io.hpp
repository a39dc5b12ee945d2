// Descriptor-level file work shared by the kept-file writer and reader and the lock: an owned
// descriptor, writing everything, and positioned reads. Interrupted calls are retried.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"

namespace tarnik::kept {

// Owns one open descriptor and closes it when dropped.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// Opens `path` read-only. Never blocks on a named pipe: a pipe opens and reads as empty.
Expected<FileDescriptor, core::IoError> open_for_reading(const std::filesystem::path& path);

// Writes all of `bytes`; the system's error when a write fails.
Expected<void, core::IoError> write_all(int fd, std::span<const std::uint8_t> bytes);

// Reads at `offset` until `out` is full or the file ends; answers the count read.
Expected<std::size_t, core::IoError> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
// The same into several buffers in turn (at most 1024), filled from consecutive bytes of the file.
Expected<std::size_t, core::IoError> read_at(int fd, std::uint64_t offset, std::span<const std::span<std::uint8_t>> parts);

// The size of the open file.
Expected<std::uint64_t, core::IoError> file_size(int fd);

}  // namespace tarnik::kept
