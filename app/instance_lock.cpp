#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnik::app {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

core::platform::FileResult make_folders(const std::filesystem::path& folder, mode_t mode) {
  if (folder.empty()) return unexpected(std::make_error_code(std::errc::invalid_argument));
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  const auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder) TRY_VOID(make_folders(parent, mode));
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return unexpected(last_error());
  return {};
}

LockOutcome take_instance_lock(const std::filesystem::path& app_data, const std::function<void()>& after_open) {
  const auto path = app_data / "instance";
  core::IoError last = core::IoError::other(kLockReplaced);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (auto made = make_folders(app_data, 0700); !made) return core::IoError::os_error(made.error().value());
    core::platform::FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!file) {
      if (errno == ENOENT) {
        last = core::IoError::os_error(ENOENT);
        continue;
      }
      return core::IoError::os_error(errno);
    }
    if (after_open) after_open();
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return OtherInstance{};
      return core::IoError::os_error(errno);
    }
    struct stat open_file{}, named{};
    if (::fstat(file.get(), &open_file) == 0 && ::stat(path.c_str(), &named) == 0 &&
        open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino)
      return InstanceLockFile{path, std::move(file)};
    last = core::IoError::other(kLockReplaced);
  }
  return last;
}

void release_instance_lock(InstanceLockFile lock) {
  ::unlink(lock.path.c_str());
  ::flock(lock.file.get(), LOCK_UN);
  lock.file.close();
}

std::string lock_given_up_line(const core::IoError& error) {
  return "SINGLEINSTANCE1: the one-instance lock could not be taken (" + error.text() + "); starting without it, as before";
}

}  // namespace tarnik::app
