// Work on a path as the system resolves it (links on the way are followed; the last piece as each
// call says): an entry's facts, a folder's entries with theirs, the bytes under a folder, making
// folders, and removing a file or an empty folder. Work that must never follow a link is in
// folders.hpp.
//
// Errors are std::error_code values of the system category (errno), examined by name.
//
// Linux edition: facts are stat(2) or lstat(2); listings are readdir(3); making a folder is
// mkdir(2), removing remove(3) or rmdir(2).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/platform/files.hpp"
#include "engine/core/platform/folders.hpp"

namespace tarnik::core::platform {

// Whether a link as the path's last piece is followed to what it points to.
enum class Follow { links, never };

// An entry's facts: its kind, its size in bytes (a link's own is the length of what it holds), and
// its modification time as the system reports it, seconds and nanoseconds since 1970, unchecked.
struct EntryFacts {
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::uint64_t device = 0;  // the file system the entry lives on
  std::uint64_t inode = 0;   // its number there, reused once it is gone
};
// The facts of `path`; ENOENT when nothing has the name (or, followed, a link points nowhere).
Expected<EntryFacts, std::error_code> entry_facts(const std::filesystem::path& path, Follow follow);
// The facts of the open file `fd`: what was opened, whatever has its name now.
Expected<EntryFacts, std::error_code> open_file_facts(int fd);

// What tells one file from any other that takes its name later: where it lives, its number there,
// its size and its modification time to the nanosecond. A rename or a hard link keeps all five; an
// inode number alone does not do, as the system hands a freed one out again.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const EntryFacts& facts);
// The identity of the entry named `path` itself, a link not followed; ENOENT when nothing has it.
Expected<FileIdentity, std::error_code> file_identity(const std::filesystem::path& path);

// One entry of a listing: its raw name and its own facts (a link is not followed), none when they
// could not be read.
struct ListedEntry {
  std::string name;
  std::optional<EntryFacts> facts;
};
// The entries of the folder `path` in the order the system lists them ("." and ".." left out). A
// failure to read the next entry ends the listing with what was read. `before_facts`, when given,
// is called with each name just before its facts are read.
Expected<std::vector<ListedEntry>, std::error_code> list_with_facts(
    const std::filesystem::path& folder, const std::function<void(const std::string& name)>& before_facts = {});

// The sizes of every entry at any depth under `folder`, each by its own facts: a link counts its own
// size and is never followed. What cannot be opened or looked at counts nothing; 0 when `folder`
// cannot be opened.
std::uint64_t folder_bytes(const std::filesystem::path& folder);

// Makes the one folder `path` with `mode` (less the umask): EEXIST when anything has the name, ENOENT
// when the folder that should hold it is missing.
FileResult make_folder(const std::filesystem::path& path, mode_t mode);
// Makes `folder` and its missing parents with `mode` (less the umask), as `mkdir -p` does: a folder
// (or a link to one) already there is left as it is; anything else with the name is EEXIST, and a
// file in the way above it ENOTDIR. An empty path is EINVAL.
FileResult make_folders(const std::filesystem::path& folder, mode_t mode);
// The same, each folder made by `make_one`; `made(holder)` follows each one made, with the folder
// that holds it, and a failure of it fails the call.
FileResult make_folders_with(const std::filesystem::path& folder, mode_t mode,
                             const std::function<FileResult(const std::filesystem::path&, mode_t)>& make_one,
                             const std::function<FileResult(const std::filesystem::path&)>& made);

// Removes the file, link (itself) or empty folder `path` names.
FileResult remove_file_or_empty_folder(const std::filesystem::path& path);
// Removes the folder `path` only when it is empty (ENOTEMPTY otherwise).
FileResult remove_empty_folder(const std::filesystem::path& path);

// Creates `path` (mode 0666 less the umask) or empties the file there, write-only and close-on-exec;
// a link as the last piece is refused (ELOOP), never followed.
Expected<FileDescriptor, std::error_code> create_for_writing_unfollowed(const std::filesystem::path& path);

}  // namespace tarnik::core::platform
