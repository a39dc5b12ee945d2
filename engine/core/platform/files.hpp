// File calls: an owned descriptor; writing every byte, full syncs and positioned reads on open
// descriptors; and, for writing files that must never replace another, exclusive creation of
// randomly named temporary files, exclusive rename, hard links, and syncs of folders. Work inside a
// folder that must never follow a link is in folders.hpp.
//
// Every call goes through a FileSystem, so a test can make any one of them fail with the error
// number of its choice; system_file_system() is the real one. Errors are std::error_code values of
// the system category (errno), or of our own category below, which compares equal to the matching
// std::errc. They are always examined by name (EEXIST, EINVAL...), never by number.
//
// Linux edition: exclusive rename is renameat2(RENAME_NOREPLACE); a full sync is fsync; a folder's
// facts are fstatfs(2) and statx(2) of the folder opened as a path.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "engine/core/expected.hpp"

namespace tarnik::core::platform {

// In paths.hpp, which builds on this header.
struct EntryFacts;
struct FileIdentity;
enum class Follow;

using FileResult = Expected<void, std::error_code>;

// An open file descriptor, closed when dropped.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close() noexcept;  // a failure of close(2) is not reported: data that must last is synced first

 private:
  int fd_ = -1;
};

// Writes every byte, retrying interrupted writes; a write that takes no bytes is nothing_written.
FileResult write_all(int fd, std::span<const std::uint8_t> bytes);
// Flushes the file's data and metadata to stable storage, retrying when interrupted.
FileResult full_sync(int fd);

// Opens `path` read-only and close-on-exec, following a link unless told never to (a link then
// fails with ELOOP). It never blocks: a named pipe opens at once and reads as empty.
Expected<FileDescriptor, std::error_code> open_for_reading(const std::filesystem::path& path);
Expected<FileDescriptor, std::error_code> open_for_reading(const std::filesystem::path& path, Follow follow);
// Creates `path` (mode 0666 less the umask) or empties the file there, write-only and close-on-exec,
// following a link.
Expected<FileDescriptor, std::error_code> create_for_writing(const std::filesystem::path& path);
// The bytes an unprivileged user may still write on the file system that holds `path`, held at the
// largest 64-bit count.
Expected<std::uint64_t, std::error_code> free_bytes(const std::filesystem::path& path);
// Reads at `offset` until `out` is full or the file ends, retrying interrupted reads; answers the
// count read.
Expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
// The same into several buffers in turn (at most 1024, else EINVAL), filled from consecutive bytes
// of the file.
Expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset,
                                               std::span<const std::span<std::uint8_t>> parts);
// The size of the open file.
Expected<std::uint64_t, std::error_code> file_size(int fd);

// Failures that are ours rather than the system's; each compares equal to the std::errc in brackets.
enum class FileErrc {
  too_many_temporary_files = 1,  // "too many temporary files exist" [file_exists]
  nothing_written,               // "the file accepted no bytes" [io_error]
};
std::error_code make_error_code(FileErrc error);

// Where a folder is: its device and inode, the file system it is on as the system names that one
// (its kind, a magic number, and its id), and whether the folder is that file system's root.
struct FolderFacts {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t file_system_kind = 0;
  std::uint64_t file_system_id = 0;
  bool root = false;
  bool operator==(const FolderFacts&) const = default;
};
// The facts of the folder `path` names, a link followed; ENOTDIR when it is not a folder.
Expected<FolderFacts, std::error_code> folder_facts(const std::filesystem::path& path);

// What tells a folder on a file system of `kind` from a folder of another disk that stands at the
// same path later (another stick of the same label, a disk not mounted yet):
// - file_system_id: the id, which that kind draws from the disk's own unique id, and the inode;
// - device_and_inode: both, where the folder is not a file system's root (every root of a kind
//   has the same inode, and the next disk plugged in may take the device number);
// - nothing: the kind deals inode numbers anew at each mount, and draws its id from the device
//   number or has none.
enum class FolderNumbers { file_system_id, device_and_inode, nothing };
FolderNumbers numbers_that_tell(std::uint64_t file_system_kind);

// An error with the path it concerns.
struct PathError {
  std::error_code error;
  std::filesystem::path path;
};

class FileSystem {
 public:
  FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  virtual ~FileSystem() = default;

  enum class Access { read_write, write_only };

  // Creates a new file, close-on-exec, with `mode` less the umask: fails with EEXIST when anything
  // has the name, a symbolic link (dangling or not) included.
  virtual Expected<FileDescriptor, std::error_code> create_exclusive(const std::filesystem::path& path,
                                                                     Access access, mode_t mode);
  // write_all and full_sync above, as calls a test can make fail.
  virtual FileResult write_all(int fd, std::span<const std::uint8_t> bytes);
  virtual FileResult full_sync(int fd);
  // Syncs the folder itself, so that names placed in it outlast a crash. A file system that keeps
  // no folder sync to ask for (a network share, a virtual machine's shared folder: the folder's
  // sync answers EINVAL, ENOTSUP or EOPNOTSUPP) has done all it can: that is success.
  virtual FileResult sync_folder(const std::filesystem::path& folder);
  // Plain link(2), rename(2) and unlink(2), and mkdir(2) of the one folder `path` with `mode` less
  // the umask.
  virtual FileResult link(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual FileResult rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual FileResult remove(const std::filesystem::path& path);
  virtual FileResult make_folder(const std::filesystem::path& path, mode_t mode);
  // The facts of `path` as entry_facts (paths.hpp) reads them, and open_for_reading and
  // folder_facts above.
  virtual Expected<EntryFacts, std::error_code> entry_facts(const std::filesystem::path& path, Follow follow);
  virtual Expected<FileDescriptor, std::error_code> open_for_reading(const std::filesystem::path& path, Follow follow);
  virtual Expected<FolderFacts, std::error_code> folder_facts(const std::filesystem::path& path);

  // The identity of the entry named `path` itself, a link not followed, through entry_facts.
  Expected<FileIdentity, std::error_code> file_identity(const std::filesystem::path& path);

  // Makes `folder` and its missing parents as make_folders (paths.hpp) does, through make_folder,
  // and syncs the folder that holds each one it made, so that a new folder, and what is then placed
  // in it, outlasts a crash.
  FileResult make_folders(const std::filesystem::path& folder, mode_t mode);

  // Gives `from` the name `to` unless something has that name already (EEXIST). Where the exclusive
  // rename is not offered the error says so (see exclusive_rename_not_offered); once the system has
  // answered that it has no such call at all (ENOSYS), later calls answer ENOSYS without asking it.
  FileResult rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

 protected:
  // The call behind rename_no_replace: renameat2 with RENAME_NOREPLACE.
  virtual FileResult rename_no_replace_call(const std::filesystem::path& from, const std::filesystem::path& to);

 private:
  std::atomic<bool> no_exclusive_rename_{false};
};

// The process's file system, with the process-wide memory of a missing exclusive rename.
FileSystem& system_file_system();

// A removal left nothing under the name: it succeeded, or nothing was there (ENOENT).
inline bool removed_or_absent(const FileResult& removed) {
  return removed || removed.error() == std::errc::no_such_file_or_directory;
}

// The exclusive rename failed only because it is not offered: the system has no such call (ENOSYS)
// or this file system does not take the flag (EINVAL). Placing may go on with a hard link.
bool exclusive_rename_not_offered(std::error_code error);

// An exclusive rename or a hard link failed only because the file system does not offer that way of
// placing a file (ENOTSUP, EOPNOTSUPP, EPERM, EXDEV, EMLINK, ENOSYS, EINVAL). EEXIST is never one.
bool placing_not_offered(std::error_code error);

struct TemporaryFile {
  FileDescriptor file;  // open for reading and writing
  std::filesystem::path path;
};

// A name of `prefix`, `random_chars` characters drawn uniformly from ASCII letters and digits, then
// `suffix`; the error is the system's when it has no random bytes to give.
Expected<std::string, std::error_code> random_file_name(std::string_view prefix, std::size_t random_chars,
                                                       std::string_view suffix);

// Creates a file in `folder` named `prefix`, `random_chars` characters drawn uniformly from ASCII
// letters and digits, then `suffix`: exclusively, with mode 0600 (less the umask), close-on-exec.
// When the name exists (or the system calls the address in use), a new one is drawn, up to
// `attempts` names in all; then the error is too_many_temporary_files with the folder as its path.
// Any other failure ends at once, with the name tried as its path.
Expected<TemporaryFile, PathError> create_temporary_file(FileSystem& files, const std::filesystem::path& folder,
                                                         std::string_view prefix, std::size_t random_chars,
                                                         std::string_view suffix, std::size_t attempts);

// Has the system map the memory pages `bytes` lies in writable now, rather than one at a time as
// each is first written (a fresh buffer is about to be filled: another thread can take that work
// off the one filling it). Their contents do not change. Best effort: false when the system cannot.
bool prefault_for_writing(std::span<std::uint8_t> bytes) noexcept;

// Asks the system to back the memory `bytes` lies in with large pages (2 MiB on x86-64: the
// transparent huge pages of the Linux kernel, where it offers them on request), so that a large
// fresh buffer is mapped in a few hundred steps rather than hundreds of thousands, and its pages
// take few entries of the processor's address cache when read. Only the large pages wholly inside
// `bytes` are asked for. Nothing is mapped yet and the contents do not change. Best effort: false
// when the system cannot.
bool use_large_pages(std::span<std::uint8_t> bytes) noexcept;

}  // namespace tarnik::core::platform

template <>
struct std::is_error_code_enum<tarnik::core::platform::FileErrc> : std::true_type {};
