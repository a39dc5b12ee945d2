#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/core/platform/remove_tree.hpp"

namespace tarnik::core::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

void keep_first(std::error_code& first, std::error_code error) {
  if (!first && error) first = error;
}

std::error_code remove_entry(int folder, const char* name);

// Removes everything inside the open folder `fd`, which it takes over and closes.
std::error_code empty_folder(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    std::error_code error = last_error();
    ::close(fd);
    return error;
  }
  std::error_code first;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) keep_first(first, last_error());
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    keep_first(first, remove_entry(::dirfd(dir), entry->d_name));
  }
  ::closedir(dir);
  return first;
}

// Removes `name` in the open `folder`: a folder with its contents, anything else (a link included)
// as itself. Gone already is no failure.
std::error_code remove_entry(int folder, const char* name) {
  struct stat facts;
  if (::fstatat(folder, name, &facts, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::error_code() : last_error();
  if (S_ISDIR(facts.st_mode)) {
    int child = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) {
      std::error_code emptied = empty_folder(child);
      if (::unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return emptied;
      return emptied ? emptied : last_error();
    }
    if (errno == ENOENT) return {};
    // Swapped for something that is not a folder since its facts were read: removed as itself below.
    if (errno != ENOTDIR && errno != ELOOP) return last_error();
  }
  if (::unlinkat(folder, name, 0) == 0 || errno == ENOENT) return {};
  return last_error();
}

}  // namespace

FileResult remove_tree(const std::filesystem::path& path) {
  std::filesystem::path target = path.has_filename() ? path : path.parent_path();
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return unexpected(last_error());
  std::filesystem::path leaf = target.filename();
  const char* name = leaf.c_str();
  std::error_code error;
  struct stat facts;
  if (::fstatat(folder, name, &facts, AT_SYMLINK_NOFOLLOW) != 0) error = last_error();
  else error = remove_entry(folder, name);
  ::close(folder);
  if (error) return unexpected(error);
  return {};
}

}  // namespace tarnik::core::platform
