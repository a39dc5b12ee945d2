/*
 * Switches a file's immutable attribute through the inode-flag ioctls; a guard exists only if
 * setting it worked, and its destructor clears it.
 */
#include "tests/support/immutable.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tarnik::test_support {
namespace {

// Turns the attribute on or off; whether the file system took it.
bool set_immutable(const std::filesystem::path& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Changing one bit of the flags just read keeps the file's other attributes.
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace

std::optional<Immutable> Immutable::set(const std::filesystem::path& path) {
  if (!set_immutable(path, true)) return std::nullopt;
  return Immutable(path);
}

Immutable::~Immutable() {
  // A moved-from guard has an empty path, so only the current holder clears the attribute.
  if (!path_.empty()) set_immutable(path_, false);
}

}  // namespace tarnik::test_support
