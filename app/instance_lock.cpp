/*
 * Takes and releases the lock by pairing a lock on an open file with a check that the path still
 * leads to that file. Release removes the file, so the path alone proves nothing and taking has to
 * retry.
 */
#include "app/instance_lock.hpp"

#include "engine/core/platform/file_lock.hpp"
#include "engine/core/platform/paths.hpp"

namespace tarnik::app {

LockOutcome take_instance_lock(const std::filesystem::path& app_data, const std::function<void()>& after_open) {
  namespace platform = core::platform;
  const auto path = app_data / "instance";
  // Each retry sets this again, so the starting value would be returned only if no attempt ran.
  core::IoError last = core::IoError::other(kLockReplaced);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (auto made = platform::make_folders(app_data, 0700); !made) return core::IoError::os_error(made.error().value());
    auto file = platform::open_or_create(path, 0666);
    if (!file) {
      if (file.error() == std::errc::no_such_file_or_directory) {
        last = core::IoError::os_error(file.error().value());
        continue;
      }
      return core::IoError::os_error(file.error().value());
    }
    if (after_open) after_open();
    auto locked = platform::try_lock_exclusive(file->get());
    if (!locked) return core::IoError::os_error(locked.error().value());
    if (!*locked) return OtherInstance{};
    // Moving the descriptor into the outcome keeps it open, and the lock with it.
    if (platform::names_open_file(path, file->get())) return InstanceLockFile{path, std::move(*file)};
    last = core::IoError::other(kLockReplaced);
  }
  return last;
}

// Removal comes before unlocking: a process that opened the old file and then locks it finds that
// the path no longer names it, and tries again.
void release_instance_lock(InstanceLockFile lock) {
  (void)core::platform::system_file_system().remove(lock.path);
  core::platform::unlock(lock.file.get());
  lock.file.close();
}

std::string lock_given_up_line(const core::IoError& error) {
  return "SINGLEINSTANCE1: the one-instance lock could not be taken (" + error.text() + "); starting without it, as before";
}

}  // namespace tarnik::app
