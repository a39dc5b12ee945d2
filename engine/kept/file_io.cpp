/*
 * Wraps POSIX descriptor calls, turning errno into an IoError. Writing and positioned reading loop
 * over short transfers, and the single-buffer read goes through the scattered one.
 */
#include "engine/kept/file_io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tarnik::kept {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far before taking the other's, which is left at -1 so that
    // only one object closes it.
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileDescriptor::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number keeps a second reset from closing a descriptor that has since reused it.
  fd_ = -1;
}

Expected<FileDescriptor, core::IoError> open_for_reading(const std::filesystem::path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(core::IoError::system(errno));
  return FileDescriptor(fd);
}

Expected<void, core::IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(core::IoError::system(errno));
    }
    // Zero bytes written for a non-empty request would otherwise loop forever.
    if (n == 0) return unexpected(core::IoError::system(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Expected<std::size_t, core::IoError> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::span<std::uint8_t> parts[1] = {out};
  return read_at(fd, offset, parts);
}

Expected<std::size_t, core::IoError> read_at(int fd, std::uint64_t offset, std::span<const std::span<std::uint8_t>> parts) {
  constexpr std::size_t kMaxParts = 1024;
  if (parts.size() > kMaxParts) return unexpected(core::IoError::system(EINVAL));
  iovec pending[kMaxParts];
  std::size_t total = 0;
  for (auto part : parts) total += part.size();
  std::size_t done = 0;
  while (done < total) {
    // What is still to fill, from the first part not yet full.
    int count = 0;
    // Bytes already read are skipped part by part. With parts of 4, 0 and 6 bytes and done = 5,
    // the first uses up 4, the empty one none, and the third resumes at byte 1 with 5 left.
    std::size_t skip = done;
    for (auto part : parts) {
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      pending[count++] = {part.data() + skip, part.size() - skip};
      skip = 0;
    }
    ssize_t n = ::preadv(fd, pending, count, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(core::IoError::system(errno));
    }
    // End of file is no error: the caller sees a count below the total.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Expected<std::uint64_t, core::IoError> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(core::IoError::system(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace tarnik::kept
