/*
 * Wraps Linux file calls so that a failure comes back as a std::error_code and an open file as a
 * FileDescriptor that owns it. The free functions do the work on descriptors and paths, and
 * FileSystem's methods pass on to them or to a single system call, so code handed a FileSystem can
 * be given one that behaves differently. A temporary file comes from drawing random names and
 * creating exclusively until a name is free. Small predicates sort error numbers into "not offered
 * here" and real failures. Across calls, a FileSystem remembers in no_exclusive_rename_ that the
 * kernel lacks the exclusive rename.
 */
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "engine/core/platform/files.hpp"
#include "engine/core/platform/paths.hpp"
#include "engine/core/platform/system_errors.hpp"
#include "engine/core/random.hpp"

namespace tarnik::core::platform {

namespace {

// Holds the failures that have no errno number. With a category of their own their values cannot
// be taken for errno values: is_one_of looks at the category first and answers false for them.
class FileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tarnik.files"; }
  std::string message(int value) const override {
    switch (static_cast<FileErrc>(value)) {
      case FileErrc::too_many_temporary_files:
        return "too many temporary files exist";
      case FileErrc::nothing_written:
        return "the file accepted no bytes";
    }
    // Reached for a number that is no enumerator, since message() takes any int and the cast does
    // not check it.
    return "unknown file error";
  }
  // Lets a caller compare with std::errc without knowing FileErrc: too_many_temporary_files equals
  // std::errc::file_exists, though it is not EEXIST. An unknown number maps to itself in this
  // category and so equals no std::errc value.
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<FileErrc>(value)) {
      case FileErrc::too_many_temporary_files:
        return std::errc::file_exists;
      case FileErrc::nothing_written:
        return std::errc::io_error;
    }
    return {value, *this};
  }
};

// Both accepted categories carry errno numbers on Linux. A number from another category means
// something else even when the value is the same, so it never matches.
bool is_one_of(std::error_code error, std::initializer_list<int> numbers) {
  if (error.category() != std::system_category() && error.category() != std::generic_category()) return false;
  for (int number : numbers)
    if (error.value() == number) return true;
  return false;
}

}  // namespace

// Closes the descriptor held so far, then takes the other's and leaves -1 there, so that one
// object alone closes it. Without the self check, close() would drop the very descriptor that was
// to be kept.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileDescriptor::close() noexcept {
  // Linux releases the descriptor even when close(2) reports EINTR, so it is never retried.
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close() do nothing. Closing the old number again could hit a file that another
  // thread has since opened under it.
  fd_ = -1;
}

// Error categories are compared by address, so one static object must serve each code made here.
std::error_code make_error_code(FileErrc error) {
  static const FileErrorCategory category;
  return {static_cast<int>(error), category};
}

// O_CREAT with O_EXCL makes the check and the creation one step: a name in use, even by a dangling
// link, gives EEXIST. create_temporary_file relies on this to claim a name. The process umask may
// narrow `mode`.
Expected<FileDescriptor, std::error_code> FileSystem::create_exclusive(const std::filesystem::path& path,
                                                                       Access access, mode_t mode) {
  int flags = access == Access::read_write ? O_RDWR : O_WRONLY;
  int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return unexpected(last_system_error());
  return FileDescriptor(fd);
}

// write(2) may take fewer bytes than offered, so the span shrinks by what was taken: of 10 bytes
// with 4 written, the last 6 are offered next. An empty span succeeds without a call. After a
// failure the bytes already written stay in the file.
FileResult write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(last_system_error());
    // A count of zero sets no errno, and trying again could go on forever, so it gets an error of
    // its own.
    if (n == 0) return unexpected(make_error_code(FileErrc::nothing_written));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

FileResult full_sync(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return unexpected(last_system_error());
  return {};
}

Expected<FileDescriptor, std::error_code> open_for_reading(const std::filesystem::path& path) {
  return open_for_reading(path, Follow::links);
}

// O_NONBLOCK keeps the open of a pipe from waiting for a writer. O_NOFOLLOW concerns the last
// piece of the path only: a link there fails with ELOOP, while links earlier in the path are still
// followed.
Expected<FileDescriptor, std::error_code> open_for_reading(const std::filesystem::path& path, Follow follow) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow == Follow::never ? O_NOFOLLOW : 0);
  int fd;
  do fd = ::open(path.c_str(), flags);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(last_system_error());
  return FileDescriptor(fd);
}

// Opens the folder once and asks everything of that descriptor, so that the numbers describe one
// folder even if the path is renamed meanwhile. O_PATH needs no permission to read the folder, and
// O_DIRECTORY refuses anything else with ENOTDIR.
Expected<FolderFacts, std::error_code> folder_facts(const std::filesystem::path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(last_system_error());
  const FileDescriptor folder(fd);
  struct statfs volume {};
  if (::fstatfs(folder.get(), &volume) != 0) return unexpected(last_system_error());
  struct statx facts {};
  // The empty name with AT_EMPTY_PATH asks about the descriptor itself.
  if (::statx(folder.get(), "", AT_EMPTY_PATH, STATX_INO, &facts) != 0) return unexpected(last_system_error());
  FolderFacts out;
  out.device = makedev(facts.stx_dev_major, facts.stx_dev_minor);
  out.inode = facts.stx_ino;
  out.file_system_kind = static_cast<std::uint64_t>(volume.f_type);
  int id[2];
  static_assert(sizeof id == sizeof volume.f_fsid);
  std::memcpy(id, &volume.f_fsid, sizeof id);
  // The first int becomes the low half and the second the high half. Each goes through uint32_t
  // first, or a negative one would spread its sign over the other half: {-1, 2} gives 0x2FFFFFFFF.
  out.file_system_id = static_cast<std::uint32_t>(id[0]) | std::uint64_t{static_cast<std::uint32_t>(id[1])} << 32;
  // The mask says whether the attribute is reported at all. Without this check a clear bit could
  // mean "not a root" or "not known".
  if (facts.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
    out.root = (facts.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  } else {
    // Before Linux 5.8: a root's ".." is on another device, or, for the system's own root, itself.
    struct stat parent {};
    if (::fstatat(folder.get(), "..", &parent, 0) != 0) return unexpected(last_system_error());
    out.root = parent.st_dev != out.device || parent.st_ino == out.inode;
  }
  return out;
}

// Chooses which numbers of FolderFacts to go by, from the kind that folder_facts stores in
// file_system_kind. FAT keeps no inodes on disk, so its inode numbers are made up while it is
// mounted. A kind not listed goes by device and inode.
FolderNumbers numbers_that_tell(std::uint64_t file_system_kind) {
  switch (file_system_kind) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too: the id is drawn from the disk's UUID
    case BTRFS_SUPER_MAGIC:
      return FolderNumbers::file_system_id;
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
      return FolderNumbers::nothing;
    default:
      return FolderNumbers::device_and_inode;
  }
}

// Unlike create_exclusive, this empties a file already there and follows a link at the name.
Expected<FileDescriptor, std::error_code> create_for_writing(const std::filesystem::path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(last_system_error());
  return FileDescriptor(fd);
}

// Counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096 bytes
// give 4,096,000. A product too big for 64 bits becomes the largest value, since a wrapped one
// could look like a nearly full disk.
Expected<std::uint64_t, std::error_code> free_bytes(const std::filesystem::path& path) {
  struct statvfs volume{};
  if (::statvfs(path.c_str(), &volume) != 0) return unexpected(last_system_error());
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(volume.f_bavail), static_cast<std::uint64_t>(volume.f_frsize),
                             &bytes))
    bytes = std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

Expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::span<std::uint8_t> parts[1] = {out};
  return read_at(fd, offset, parts);
}

// Fills the parts in order from `offset` without moving the descriptor's own position. A result
// below the parts' total size means the file ended there. A failure after some bytes were read
// reports the error and not the count.
Expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset,
                                               std::span<const std::span<std::uint8_t>> parts) {
  constexpr std::size_t kMaxParts = 1024;
  // Linux takes at most 1024 buffers in one preadv, and `pending` has room for as many; a longer
  // list is refused before anything is read.
  if (parts.size() > kMaxParts) return unexpected(std::error_code(EINVAL, std::system_category()));
  iovec pending[kMaxParts];
  std::size_t total = 0;
  for (auto part : parts) total += part.size();
  std::size_t done = 0;
  while (done < total) {
    // What is still to fill, from the first part not yet full.
    int count = 0;
    std::size_t skip = done;
    // Rebuilt on each round because a read may stop inside a part. With parts of 4, 0 and 6 bytes
    // and 5 done, the first uses up 4 of `skip`, the empty one is passed over, and the third
    // starts 1 byte in with 5 left.
    for (auto part : parts) {
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      pending[count++] = {part.data() + skip, part.size() - skip};
      skip = 0;
    }
    ssize_t n = ::preadv(fd, pending, count, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_system_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Expected<std::uint64_t, std::error_code> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(last_system_error());
  return static_cast<std::uint64_t>(st.st_size);
}

// The qualified name is needed: a plain write_all would find this method again and call itself
// without end.
FileResult FileSystem::write_all(int fd, std::span<const std::uint8_t> bytes) { return platform::write_all(fd, bytes); }

FileResult FileSystem::full_sync(int fd) { return platform::full_sync(fd); }

// Syncing a folder makes the names in it last through a crash; a file's own sync covers its
// contents.
FileResult FileSystem::sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(last_system_error());
  FileDescriptor held(fd);
  auto synced = full_sync(held.get());
  // CIFS, a virtual machine's shared folder and some network volumes refuse the sync of a folder
  // this way: they keep no folder sync, and every name placed there is already as stable as it gets.
  if (!synced && is_one_of(synced.error(), {EINVAL, ENOTSUP, EOPNOTSUPP})) return {};
  return synced;
}

FileResult FileSystem::link(const std::filesystem::path& from, const std::filesystem::path& to) {
  return checked_call(::link(from.c_str(), to.c_str()));
}

// Replaces a file that has the name `to`, in one step; rename_no_replace is the call that leaves
// it alone.
FileResult FileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return checked_call(::rename(from.c_str(), to.c_str()));
}

// unlink takes away files and links, a link itself and not its target, and refuses folders.
FileResult FileSystem::remove(const std::filesystem::path& path) { return checked_call(::unlink(path.c_str())); }

FileResult FileSystem::make_folder(const std::filesystem::path& path, mode_t mode) {
  return checked_call(::mkdir(path.c_str(), mode));
}

Expected<EntryFacts, std::error_code> FileSystem::entry_facts(const std::filesystem::path& path, Follow follow) {
  return platform::entry_facts(path, follow);
}

Expected<FileDescriptor, std::error_code> FileSystem::open_for_reading(const std::filesystem::path& path,
                                                                       Follow follow) {
  return platform::open_for_reading(path, follow);
}

Expected<FolderFacts, std::error_code> FileSystem::folder_facts(const std::filesystem::path& path) {
  return platform::folder_facts(path);
}

// Does not follow a link at the last piece: the identity is the link's own.
Expected<FileIdentity, std::error_code> FileSystem::file_identity(const std::filesystem::path& path) {
  auto facts = entry_facts(path, Follow::never);
  if (!facts) return unexpected(facts.error());
  return identity_of(*facts);
}

// Both callbacks go through this object, so a subclass that overrides sync_folder sees the syncs
// made here too.
FileResult FileSystem::make_folders(const std::filesystem::path& folder, mode_t mode) {
  return make_folders_with(
      folder, mode, [this](const std::filesystem::path& path, mode_t m) { return make_folder(path, m); },
      [this](const std::filesystem::path& holder) { return sync_folder(holder); });
}

// The kernel checks the target name and renames in one step, so a file that appears at the last
// moment is not lost.
FileResult FileSystem::rename_no_replace_call(const std::filesystem::path& from, const std::filesystem::path& to) {
  return checked_call(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
}

// Once the call has answered ENOSYS, later calls get that answer without asking the kernel. EINVAL
// is not remembered, because it may concern one file system while another accepts the call.
// Relaxed order is enough: the flag guards no other data, and a thread that misses it only makes
// one more call.
FileResult FileSystem::rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (no_exclusive_rename_.load(std::memory_order_relaxed))
    return unexpected(std::error_code(ENOSYS, std::system_category()));
  auto renamed = rename_no_replace_call(from, to);
  if (!renamed && is_one_of(renamed.error(), {ENOSYS})) no_exclusive_rename_.store(true, std::memory_order_relaxed);
  return renamed;
}

FileSystem& system_file_system() {
  static FileSystem files;
  return files;
}

// ENOSYS is a kernel without the call, EINVAL a file system that does not take the flag. EEXIST is
// left out: the name being taken is a real answer.
bool exclusive_rename_not_offered(std::error_code error) { return is_one_of(error, {ENOSYS, EINVAL}); }

// Wider than exclusive_rename_not_offered, as it also covers what link(2) reports: EPERM where
// hard links are not supported, EXDEV across file systems, EMLINK when a file has too many links.
bool placing_not_offered(std::error_code error) {
  // ENOTSUP and EOPNOTSUPP are one number on Linux and two elsewhere; both are named.
  return is_one_of(error, {ENOTSUP, EOPNOTSUPP, EPERM, EXDEV, EMLINK, ENOSYS, EINVAL});
}

// Bytes of 248 and above are drawn again so that each of the 62 characters is equally likely.
Expected<std::string, std::error_code> random_file_name(std::string_view prefix, std::size_t random_chars,
                                                       std::string_view suffix) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(prefix);
  std::uint8_t pool[32];
  // Starts as used up, so the first round fills the pool; with no random characters asked for, no
  // bytes are drawn.
  std::size_t used = sizeof pool;
  while (name.size() < prefix.size() + random_chars) {
    if (used == sizeof pool) {
      if (auto drawn = random_bytes(pool); !drawn)
        return unexpected(std::error_code(drawn.error().error_number(), std::system_category()));
      used = 0;
    }
    std::uint8_t byte = pool[used++];
    // 248 is 4 times 62, so each character has exactly four bytes that give it: 0, 62, 124 and 186
    // all give 'A'. Taking 248 to 255 as well would give 'A' to 'H' a fifth.
    if (byte < 248) name += alphabet[byte % alphabet.size()];
  }
  name += suffix;
  return name;
}

// On success the caller gets the open file and its path; nothing here removes the file later. A
// failed creation reports the path tried, while running out of attempts reports the folder, since
// no single name is to blame.
Expected<TemporaryFile, PathError> create_temporary_file(FileSystem& files, const std::filesystem::path& folder,
                                                         std::string_view prefix, std::size_t random_chars,
                                                         std::string_view suffix, std::size_t attempts) {
  for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
    auto name = random_file_name(prefix, random_chars, suffix);
    if (!name) return unexpected(PathError{name.error(), folder});
    std::filesystem::path path = folder / *name;
    // Creating is itself the test for a free name. Looking first would leave a gap in which
    // another process could take it.
    auto created = files.create_exclusive(path, FileSystem::Access::read_write, 0600);
    if (created) return TemporaryFile{std::move(*created), std::move(path)};
    // Only a taken name is worth another draw. Other errors, such as ENOENT for a missing folder,
    // would come back with any name.
    if (!is_one_of(created.error(), {EEXIST, EADDRINUSE})) return unexpected(PathError{created.error(), path});
  }
  return unexpected(PathError{make_error_code(FileErrc::too_many_temporary_files), folder});
}

// Rounds the start up and the end down to whole pages. With 4096-byte pages, 10,000 bytes at
// address 5000 become the range 8192 to 12288, one page. The contents stay as they are; false
// means the system refused, as a kernel without this advice does.
bool prefault_for_writing(std::span<std::uint8_t> bytes) noexcept {
  // Only the pages wholly inside `bytes`: the system wants a page-aligned range.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = (reinterpret_cast<std::uintptr_t>(bytes.data()) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size()) / page * page;
  // The rounded end can fall below the start: 100 bytes at 5000 give 8192 and 4096. Then there is
  // no whole page to fault in, which counts as success.
  if (end <= start) return true;
  return ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) == 0;
}

// Same rounding as prefault_for_writing, with 2 MiB pages: 4 MiB starting at 3 MiB leave the range
// from 4 to 6 MiB. True means the advice was accepted or no whole large page fits, not that large
// pages are in use.
bool use_large_pages(std::span<std::uint8_t> bytes) noexcept {
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  const auto start = (reinterpret_cast<std::uintptr_t>(bytes.data()) + kLargePage - 1) / kLargePage * kLargePage;
  const auto end = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size()) / kLargePage * kLargePage;
  if (end <= start) return true;
  return ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE) == 0;
}

}  // namespace tarnik::core::platform
