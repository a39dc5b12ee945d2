/*
 * Acts on folder entries through system calls that take an open descriptor and one name, so the
 * name is looked up in that very folder even if its path has since changed. Calls that take a
 * single name check that it is plain and hand the kernel a NUL-terminated copy. Folders below a
 * descriptor are opened without following links, piece by piece in reach and level by level in
 * remove_tree. No state is kept between calls. Failures come back as errno values, so errno is
 * saved before another system call can change it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/core/platform/folders.hpp"
#include "engine/core/platform/system_errors.hpp"

namespace tarnik::core::platform {
namespace {

std::error_code system_error(int number) { return {number, std::system_category()}; }

// A NUL is refused because the name later reaches the kernel through c_str(), which ends there:
// "a\0" would act on "a".
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The names in an open folder, "." and ".." left out. The listing reads through a descriptor of its
// own, so `folder` stays open and unmoved for the caller.
Expected<std::vector<std::string>, std::error_code> names_in(int folder) {
  // Opening "." gives the listing its own read position; a duplicated descriptor would share its
  // offset with the caller's.
  int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return unexpected(last_system_error());
  // On success the listing owns `own` and closedir closes it; on failure it still has to be closed
  // here.
  DIR* listing = ::fdopendir(own);
  if (listing == nullptr) {
    std::error_code error = last_system_error();
    ::close(own);
    return unexpected(error);
  }
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure, and only a failure sets errno, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::error_code error = errno != 0 ? last_system_error() : std::error_code();
  ::closedir(listing);
  if (error) return unexpected(error);
  return names;
}

FileResult name_check(std::string_view name) {
  if (!is_plain_name(name)) return unexpected(system_error(EINVAL));
  return {};
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::folder;
  if (S_ISLNK(mode)) return EntryKind::link;
  return EntryKind::other;
}

timespec to_timespec(std::chrono::system_clock::time_point time) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // Rounding down keeps the nanoseconds within 0 to 999,999,999 for times before 1970 too: -0.5 s
  // becomes -1 s plus 500,000,000 ns, where truncation would give 0 s and a negative remainder.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return {static_cast<time_t>(seconds.count()), static_cast<long>((since_epoch - seconds).count())};
}

// Opens `name` (relative to `folder`) as a folder without following a link at its last piece.
// Linux answers ENOTDIR for a link when a folder is asked for; a link is told apart as ELOOP.
Expected<FileDescriptor, std::error_code> open_folder_unfollowed(int folder, const char* name) {
  int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return FileDescriptor(fd);
  std::error_code error = last_system_error();
  struct stat info {};
  // The second look only picks the error to report; if the entry has changed or vanished by then,
  // the first error stands.
  if (error == std::errc::not_a_directory && ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode))
    return unexpected(system_error(ELOOP));
  return unexpected(error);
}

}  // namespace

Expected<FileDescriptor, std::error_code> open_folder(const std::filesystem::path& path) {
  return open_folder_unfollowed(AT_FDCWD, path.c_str());
}

Expected<FileDescriptor, std::error_code> open_folder_at(int folder, std::string_view name) {
  TRY_VOID(name_check(name));
  return open_folder_unfollowed(folder, std::string(name).c_str());
}

Expected<Place, std::error_code> reach(int folder, std::string_view relative) {
  // For "a/b/c" the name is "c" and the folders are "a/b". Stray slashes leave an empty piece that
  // the name check refuses: "a/" has an empty last piece, "/a" an empty first one.
  std::size_t last = relative.rfind('/');
  std::string_view name = last == std::string_view::npos ? relative : relative.substr(last + 1);
  TRY_VOID(name_check(name));
  // The result owns a duplicate, so the caller's descriptor stays the caller's even when there is
  // no folder to walk through.
  int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return unexpected(last_system_error());
  Place place{FileDescriptor(own), std::string(name)};
  if (last == std::string_view::npos) return place;
  std::string_view folders = relative.substr(0, last);
  while (true) {
    std::size_t end = std::min(folders.find('/'), folders.size());
    // The child is opened while its parent is still held, and only then takes the parent's place.
    auto next = TRY(open_folder_at(place.folder.get(), folders.substr(0, end)));
    place.folder = std::move(next);
    if (end == folders.size()) return place;
    folders.remove_prefix(end + 1);
  }
}

Expected<std::vector<FolderEntry>, std::error_code> list_folder(int folder) {
  auto names = TRY(names_in(folder));
  std::vector<FolderEntry> entries;
  entries.reserve(names.size());
  for (std::string& name : names) {
    auto kind = entry_kind(folder, name);
    if (!kind && kind.error() == std::errc::no_such_file_or_directory) continue;
    if (!kind) return unexpected(kind.error());
    entries.push_back({std::move(name), *kind});
  }
  return entries;
}

Expected<EntryKind, std::error_code> entry_kind(int folder, std::string_view name) {
  TRY_VOID(name_check(name));
  struct stat info {};
  if (::fstatat(folder, std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(last_system_error());
  return kind_of(info.st_mode);
}

Expected<FileDescriptor, std::error_code> create_exclusive_at(int folder, std::string_view name, mode_t mode) {
  TRY_VOID(name_check(name));
  int fd = ::openat(folder, std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return unexpected(last_system_error());
  return FileDescriptor(fd);
}

// Both names are checked before the call, so a bad `to` leaves `from` where it was.
FileResult rename_at(int from_folder, std::string_view from, int to_folder, std::string_view to) {
  TRY_VOID(name_check(from));
  TRY_VOID(name_check(to));
  if (::renameat(from_folder, std::string(from).c_str(), to_folder, std::string(to).c_str()) != 0)
    return unexpected(last_system_error());
  return {};
}

FileResult remove_at(int folder, std::string_view name) {
  TRY_VOID(name_check(name));
  if (::unlinkat(folder, std::string(name).c_str(), 0) != 0) return unexpected(last_system_error());
  return {};
}

Expected<bool, std::error_code> set_times_at(int folder, std::string_view name,
                                             std::chrono::system_clock::time_point time) {
  auto kind = TRY(entry_kind(folder, name));
  // This first look keeps devices and pipes from being opened at all, since opening alone can have
  // effects.
  if (kind != EntryKind::file && kind != EntryKind::folder) return false;
  // The flags cover an entry swapped in after that look: O_NONBLOCK avoids waiting on a pipe,
  // O_NOCTTY avoids gaining a controlling terminal, and O_NOFOLLOW turns a link into an ELOOP
  // error rather than false.
  int fd = ::openat(folder, std::string(name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return unexpected(last_system_error());
  FileDescriptor opened(fd);
  // What was opened is what gets the times: the name may have been given to something else since.
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) return unexpected(last_system_error());
  kind = kind_of(info.st_mode);
  if (kind != EntryKind::file && kind != EntryKind::folder) return false;
  TRY_VOID(set_times(opened.get(), time));
  return true;
}

FileResult set_times(int fd, std::chrono::system_clock::time_point time) {
  // futimens takes the access time first, then the modification time.
  const timespec times[2] = {to_timespec(time), to_timespec(time)};
  if (::futimens(fd, times) != 0) return unexpected(last_system_error());
  return {};
}

// Works by trying rather than looking first: unlink, and only if that is refused as for a folder,
// open it, empty it by recursion and remove it with AT_REMOVEDIR. A link put in the folder's place
// before the open is refused there, not entered.
FileResult remove_tree(int folder, std::string_view name) {
  TRY_VOID(name_check(name));
  const std::string own_name(name);
  // A file, a link or anything else that is not a folder goes with one unlink. Linux answers EISDIR
  // for a folder; other systems answer EPERM, which is also a real refusal: that one is kept.
  if (::unlinkat(folder, own_name.c_str(), 0) == 0) return {};
  const int unlink_error = errno;
  if (unlink_error != EISDIR && unlink_error != EPERM) return unexpected(system_error(unlink_error));

  auto inside = open_folder_unfollowed(folder, own_name.c_str());
  if (!inside) {
    // Not a folder after all (or replaced by a link meanwhile): the unlink's refusal stands.
    if (unlink_error == EPERM && (inside.error() == std::errc::not_a_directory ||
                                  inside.error() == std::errc::too_many_symbolic_link_levels))
      return unexpected(system_error(EPERM));
    return unexpected(inside.error());
  }
  // All names are read before anything is removed, so removals cannot disturb the listing and its
  // descriptor is closed before the recursion. An entry added later makes the final removal fail.
  auto names = names_in(inside->get());
  if (!names) return unexpected(names.error());
  std::error_code first_failure;
  for (const std::string& entry : *names) {
    auto removed = remove_tree(inside->get(), entry);
    if (!removed && removed.error() != std::errc::no_such_file_or_directory && !first_failure)
      first_failure = removed.error();
  }
  // Something is still inside, so removing the folder would fail too and hide the first cause.
  if (first_failure) return unexpected(first_failure);
  inside->close();
  if (::unlinkat(folder, own_name.c_str(), AT_REMOVEDIR) != 0) return unexpected(last_system_error());
  return {};
}

FileResult remove_tree(const std::filesystem::path& path) {
  // "a/b/" has no filename, so its parent path "a/b" is used and names "b". For "/" even the
  // parent has no filename, hence EINVAL.
  std::filesystem::path named = path.has_filename() ? path : path.parent_path();
  if (!named.has_filename()) return unexpected(system_error(EINVAL));
  std::filesystem::path parent = named.has_parent_path() ? named.parent_path() : std::filesystem::path(".");
  int opened = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return unexpected(last_system_error());
  FileDescriptor holder(opened);
  return remove_tree(holder.get(), named.filename().native());
}

FileResult remove_item(const std::filesystem::path& path, FileSystem& files) {
  struct stat facts;
  if (::lstat(path.c_str(), &facts) != 0) return unexpected(last_system_error());
  // The lstat result only picks the route: remove_tree makes its own attempt, so a folder replaced
  // by a link in between loses just the link.
  return S_ISDIR(facts.st_mode) ? remove_tree(path) : files.remove(path);
}

}  // namespace tarnik::core::platform

namespace tarnik::core::platform {

}  // namespace tarnik::core::platform
