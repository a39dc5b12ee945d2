/*
 * Looks up the user's folders from the environment first and the system second, and sets one
 * extended attribute on a folder. user_data_folder() calls home_folder() only when XDG_DATA_HOME
 * gives no absolute path, so a missing home matters only then.
 */
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "engine/core/platform/user_folders.hpp"

namespace tarnik::core::platform {

Expected<std::filesystem::path, core::IoError> home_folder() {
  // An empty HOME would make every folder relative to wherever the program was started.
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() gives -1 when the system states no limit, and the fixed size is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry{};
  struct passwd* found = nullptr;
  int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (error != 0) return unexpected(core::IoError::os_error(error));
  // A user without an entry is reported as error 0 with `found` null.
  if (!found || !found->pw_dir || !*found->pw_dir) return unexpected(core::IoError::not_found("the home folder cannot be found"));
  return std::filesystem::path(found->pw_dir);
}

Expected<std::filesystem::path, core::IoError> user_data_folder() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && std::filesystem::path(data_home).is_absolute()) return std::filesystem::path(data_home);
  auto home = TRY(home_folder());
  return home / ".local" / "share";
}

void leave_out_of_backups(const std::filesystem::path& folder) {
  // The attribute holds five bytes, without the terminating zero.
  static constexpr char kValue[] = "false";
  (void)::setxattr(folder.c_str(), "user.xdg.robots.backup", kValue, sizeof kValue - 1, 0);
}

}  // namespace tarnik::core::platform
