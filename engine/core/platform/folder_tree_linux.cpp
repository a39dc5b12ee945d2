/*
 * Makes folders below a given base and copies whole trees. create_folders_under goes piece by
 * piece over whole paths and makes each folder through the FileSystem it is given.
 * copy_keeping_links starts copy_by_own_facts at the working folder; that function calls itself
 * for each entry, with names relative to the two folders it holds open, so a path changed higher
 * up cannot lead the copy elsewhere. The first error ends either job and is returned, and what was
 * made until then stays.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "engine/core/platform/folder_tree.hpp"
#include "engine/core/platform/folders.hpp"
#include "engine/core/platform/system_errors.hpp"

namespace tarnik::core::platform {
namespace {

std::error_code tree_error(int number) { return {number, std::system_category()}; }

// Opens `name` in `folder` (at its top, a whole path from the working folder) as a folder, refusing
// a link there.
Expected<FileDescriptor, std::error_code> open_folder_unlinked(int folder, const char* name) {
  int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unexpected(last_system_error());
  return FileDescriptor(fd);
}

// Reads until a count of zero and asks for no size beforehand, so pipes and files that grow
// meanwhile are copied as well.
FileResult copy_stream_bytes(int from, int to) {
  std::array<std::uint8_t, 65'536> buffer;
  for (;;) {
    ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_system_error());
    }
    if (got == 0) return {};
    TRY_VOID(write_all(to, std::span(buffer.data(), static_cast<std::size_t>(got))));
  }
}

// Goes by the entry's own kind, in three branches: folder, link, anything else. Each level keeps
// its two folders open while the levels below run, so a deep tree holds two descriptors per level.
FileResult copy_by_own_facts(int from_folder, const char* from, int to_folder, const char* to) {
  struct stat facts;
  if (::fstatat(from_folder, from, &facts, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(last_system_error());
  if (S_ISDIR(facts.st_mode)) {
    // EEXIST says only that the name is taken; opening the target below decides whether it is a
    // real folder.
    if (::mkdirat(to_folder, to, 0777) != 0 && errno != EEXIST) return unexpected(last_system_error());
    auto source = TRY(open_folder_unlinked(from_folder, from));
    auto target = TRY(open_folder_unlinked(to_folder, to));  // a link in the destination's place is refused
    auto entries = TRY(list_folder(source.get()));
    for (const auto& entry : entries)
      TRY_VOID(copy_by_own_facts(source.get(), entry.name.c_str(), target.get(), entry.name.c_str()));
    return {};
  }
  if (S_ISLNK(facts.st_mode)) {
    // One byte more than the reported size, and then cut to what was read, because readlinkat adds
    // no final zero. For the target "nowhere" the buffer has 8 bytes and the length becomes 7.
    std::string target(static_cast<std::size_t>(facts.st_size) + 1, '\0');
    ssize_t length = ::readlinkat(from_folder, from, target.data(), target.size());
    if (length < 0) return unexpected(last_system_error());
    target.resize(static_cast<std::size_t>(length));
    // symlinkat does not replace, so the old name must go first. A name not there is fine; a
    // folder there makes unlinkat fail and ends the copy.
    if (::unlinkat(to_folder, to, 0) != 0 && errno != ENOENT) return unexpected(last_system_error());
    if (::symlinkat(target.c_str(), to_folder, to) != 0) return unexpected(last_system_error());
    return {};
  }
  // O_NOFOLLOW refuses a link put here since the look above, and O_NONBLOCK keeps a pipe without a
  // writer from holding up the copy. The source is opened before the target, so one that cannot be
  // opened does not cost the target its contents.
  int source = ::openat(from_folder, from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (source < 0) return unexpected(last_system_error());
  FileDescriptor source_file(source);
  int target = ::openat(to_folder, to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (target < 0) return unexpected(last_system_error());
  FileDescriptor target_file(target);
  return copy_stream_bytes(source_file.get(), target_file.get());
}

}  // namespace

FileResult create_folders_under(const std::filesystem::path& base, const std::filesystem::path& below, FileSystem& files) {
  std::filesystem::path folder = base;
  struct stat facts;
  // The base is looked up before anything is made, so a missing one gives ENOENT and stays
  // missing.
  if (::stat(folder.c_str(), &facts) != 0) return unexpected(last_system_error());
  for (auto part = below.begin(); part != below.end(); ++part) {
    if (*part == ".") continue;
    folder /= *part;
    auto made = files.make_folder(folder, 0777);
    if (made) continue;
    if (made.error() != std::errc::file_exists) return made;
    // stat follows links, so a link to a folder is accepted as a folder.
    if (::stat(folder.c_str(), &facts) != 0) return unexpected(last_system_error());
    if (!S_ISDIR(facts.st_mode)) return unexpected(tree_error(std::next(part) == below.end() ? EEXIST : ENOTDIR));
  }
  // True only when no piece was added, so `facts` still describes the base. With pieces, a base
  // that is no folder has already made make_folder fail.
  if (folder == base && !S_ISDIR(facts.st_mode)) return unexpected(tree_error(ENOTDIR));
  return {};
}

FileResult copy_keeping_links(const std::filesystem::path& from, const std::filesystem::path& to) {
  return copy_by_own_facts(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

}  // namespace tarnik::core::platform
