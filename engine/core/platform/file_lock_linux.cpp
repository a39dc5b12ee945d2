/*
 * Opens a lock file, takes or drops its flock, and compares path with descriptor; no state is kept
 * here, so the descriptor carries the lock between calls.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "engine/core/platform/file_lock.hpp"
#include "engine/core/platform/system_errors.hpp"

namespace tarnik::core::platform {

Expected<FileDescriptor, std::error_code> open_or_create(const std::filesystem::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return unexpected(last_system_error());
  return FileDescriptor(fd);
}

Expected<bool, std::error_code> try_lock_exclusive(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  // Contention is an ordinary answer, kept apart from real failures.
  if (errno == EWOULDBLOCK) return false;
  return unexpected(last_system_error());
}

void unlock(int fd) { (void)::flock(fd, LOCK_UN); }

bool names_open_file(const std::filesystem::path& path, int fd) {
  struct stat open_file {}, named {};
  // Inode numbers repeat across devices, so both must match; the open descriptor keeps its inode
  // from reuse, so a recreated file differs.
  return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

}  // namespace tarnik::core::platform
