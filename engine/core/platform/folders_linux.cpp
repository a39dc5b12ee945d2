#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/core/platform/folders.hpp"

namespace tarnik::core::platform {
namespace {

std::error_code system_error(int number) { return {number, std::system_category()}; }
std::error_code last_error() { return system_error(errno); }

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The names in an open folder, "." and ".." left out. The listing reads through a descriptor of its
// own, so `folder` stays open and unmoved for the caller.
Expected<std::vector<std::string>, std::error_code> names_in(int folder) {
  int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return unexpected(last_error());
  DIR* listing = ::fdopendir(own);
  if (listing == nullptr) {
    std::error_code error = last_error();
    ::close(own);
    return unexpected(error);
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::error_code error = errno != 0 ? last_error() : std::error_code();
  ::closedir(listing);
  if (error) return unexpected(error);
  return names;
}

}  // namespace

FileResult remove_tree(int folder, std::string_view name) {
  if (!is_plain_name(name)) return unexpected(system_error(EINVAL));
  const std::string own_name(name);
  // A file, a link or anything else that is not a folder goes with one unlink. Linux answers EISDIR
  // for a folder; other systems answer EPERM, which is also a real refusal: that one is kept.
  if (::unlinkat(folder, own_name.c_str(), 0) == 0) return {};
  const int unlink_error = errno;
  if (unlink_error != EISDIR && unlink_error != EPERM) return unexpected(system_error(unlink_error));

  int opened = ::openat(folder, own_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) {
    // Not a folder after all (or replaced by a link meanwhile): the unlink's refusal stands.
    if (unlink_error == EPERM && (errno == ENOTDIR || errno == ELOOP)) return unexpected(system_error(EPERM));
    return unexpected(last_error());
  }
  FileDescriptor inside(opened);
  auto names = names_in(inside.get());
  if (!names) return unexpected(names.error());
  std::error_code first_failure;
  for (const std::string& entry : *names) {
    auto removed = remove_tree(inside.get(), entry);
    if (!removed && removed.error() != std::errc::no_such_file_or_directory && !first_failure)
      first_failure = removed.error();
  }
  if (first_failure) return unexpected(first_failure);
  inside.close();
  if (::unlinkat(folder, own_name.c_str(), AT_REMOVEDIR) != 0) return unexpected(last_error());
  return {};
}

FileResult remove_tree(const std::filesystem::path& path) {
  std::filesystem::path named = path.has_filename() ? path : path.parent_path();
  if (!named.has_filename()) return unexpected(system_error(EINVAL));
  std::filesystem::path parent = named.has_parent_path() ? named.parent_path() : std::filesystem::path(".");
  int opened = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return unexpected(last_error());
  FileDescriptor holder(opened);
  return remove_tree(holder.get(), named.filename().native());
}

}  // namespace tarnik::core::platform
