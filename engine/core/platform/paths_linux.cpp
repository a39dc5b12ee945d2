/*
 * Turns file system calls into facts, listings, byte totals and made or removed entries, with
 * errno read straight after a failed call. Single lookups and listings convert their stat result
 * through one helper, so kinds and times mean the same in both. Folder making is one recursive
 * routine that the plain version calls with an empty hook. The byte count walks open descriptors
 * rather than rebuilt paths, so a folder renamed during the walk is still read.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/core/platform/paths.hpp"
#include "engine/core/platform/system_errors.hpp"

namespace tarnik::core::platform {
namespace {

EntryFacts facts_of(const struct stat& info) {
  EntryKind kind = EntryKind::other;
  if (S_ISREG(info.st_mode)) kind = EntryKind::file;
  else if (S_ISDIR(info.st_mode)) kind = EntryKind::folder;
  else if (S_ISLNK(info.st_mode)) kind = EntryKind::link;
  return {kind,
          static_cast<std::uint64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec),
          static_cast<std::int64_t>(info.st_mtim.tv_nsec),
          static_cast<std::uint64_t>(info.st_dev),
          static_cast<std::uint64_t>(info.st_ino)};
}

// The sizes under an open folder, which this call closes.
std::uint64_t bytes_under(int folder_fd) {
  // On success the stream owns the descriptor and closedir releases it; only the failure branch
  // closes it by hand.
  DIR* folder = ::fdopendir(folder_fd);
  if (!folder) {
    ::close(folder_fd);
    return 0;
  }
  std::uint64_t total = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      // O_NOFOLLOW refuses a link put in the folder's place since fstatat looked. Each level keeps
      // its descriptor open while the levels below are counted.
      const int inner = ::openat(::dirfd(folder), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner >= 0) total += bytes_under(inner);
    } else {
      // A folder adds only what is inside it: a 5-byte file beside a folder holding a 1-byte file
      // makes 6.
      total += static_cast<std::uint64_t>(info.st_size);
    }
  }
  ::closedir(folder);
  return total;
}

}  // namespace

Expected<EntryFacts, std::error_code> open_file_facts(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return unexpected(last_system_error());
  return facts_of(info);
}

Expected<EntryFacts, std::error_code> entry_facts(const std::filesystem::path& path, Follow follow) {
  struct stat info {};
  const int looked = follow == Follow::links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (looked != 0) return unexpected(last_system_error());
  return facts_of(info);
}

FileIdentity identity_of(const EntryFacts& facts) {
  return {facts.device, facts.inode, facts.size, facts.modified_seconds, facts.modified_nanoseconds};
}

Expected<FileIdentity, std::error_code> file_identity(const std::filesystem::path& path) {
  auto facts = entry_facts(path, Follow::never);
  if (!facts) return unexpected(facts.error());
  return identity_of(*facts);
}

Expected<std::vector<ListedEntry>, std::error_code> list_with_facts(
    const std::filesystem::path& folder, const std::function<void(const std::string& name)>& before_facts) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return unexpected(last_system_error());
  std::vector<ListedEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;  // the end, or a failure: either way what was read is the listing
    // Copied because the next readdir may overwrite the entry.
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The callback may change or remove the entry: if it is gone by the lookup below, the name is
    // still listed, without facts.
    if (before_facts) before_facts(name);
    struct stat info {};
    std::optional<EntryFacts> facts;
    if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) facts = facts_of(info);
    entries.push_back({std::move(name), facts});
  }
  ::closedir(dir);
  return entries;
}

std::uint64_t folder_bytes(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // No O_NOFOLLOW here: a link given as the starting folder is followed, unlike links found below
  // it.
  return fd < 0 ? 0 : bytes_under(fd);
}

FileResult make_folder(const std::filesystem::path& path, mode_t mode) {
  return checked_call(::mkdir(path.c_str(), mode));
}

// Tries the deepest folder first and climbs only on ENOENT. With only "a" there, "a/b/c" fails,
// the recursion makes "a/b" and calls made("a"), then "a/b/c" is retried and made("a/b") follows.
FileResult make_folders_with(const std::filesystem::path& folder, mode_t mode,
                             const std::function<FileResult(const std::filesystem::path&, mode_t)>& make_one,
                             const std::function<FileResult(const std::filesystem::path&)>& made) {
  if (folder.empty()) return unexpected(std::make_error_code(std::errc::invalid_argument));
  // "a/b/" names the folder b: what holds it is a, not the "a/b" its parent_path() gives.
  if (!folder.has_filename() && folder.has_relative_path())
    return make_folders_with(folder.parent_path(), mode, make_one, made);
  const auto parent = folder.parent_path();
  auto done = make_one(folder, mode);
  if (!done && done.error() == std::errc::no_such_file_or_directory) {
    // Ends the climb: a single relative name has no parent, and the root is its own parent, which
    // would otherwise recurse for ever.
    if (parent.empty() || parent == folder) return done;
    TRY_VOID(make_folders_with(parent, mode, make_one, made));
    done = make_one(folder, mode);
  }
  if (done) return made(parent.empty() ? std::filesystem::path(".") : parent);
  // Something has the name: a folder (or a link to one), perhaps made meanwhile by another, will do.
  if (done.error() == std::errc::file_exists) {
    // Following links lets a link to a folder pass; a file or a dangling link keeps the EEXIST.
    auto facts = entry_facts(folder, Follow::links);
    if (facts && facts->kind == EntryKind::folder) return {};
  }
  return done;
}

FileResult make_folders(const std::filesystem::path& folder, mode_t mode) {
  return make_folders_with(folder, mode, make_folder, [](const std::filesystem::path&) { return FileResult{}; });
}

FileResult remove_file_or_empty_folder(const std::filesystem::path& path) {
  return checked_call(::remove(path.c_str()));
}

FileResult remove_empty_folder(const std::filesystem::path& path) { return checked_call(::rmdir(path.c_str())); }

Expected<FileDescriptor, std::error_code> create_for_writing_unfollowed(const std::filesystem::path& path) {
  // O_TRUNC empties an existing file during the open itself, before the caller writes anything.
  // O_NOFOLLOW covers only the last piece, so links higher in the path are still followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return unexpected(last_system_error());
  return FileDescriptor(fd);
}

}  // namespace tarnik::core::platform
