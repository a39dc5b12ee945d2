// Work inside an open folder that never follows a symbolic link at the name it acts on.
//
// Every name here is one plain piece ("a", never "a/b", "", "." or ".."; those are EINVAL) taken
// relative to an open folder descriptor. A link under that name is acted on itself: renaming or
// removing it renames or removes the link, and nothing it points to is opened, changed, moved or
// removed. Where a folder or a regular file is needed, a link there is refused with ELOOP.
//
// Errors are std::error_code values of the system category (errno), examined by name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/platform/files.hpp"

namespace tarnik::core::platform {

// Opens `path` as a folder, read-only and close-on-exec. A link as the path's last piece is refused
// (ELOOP), as is anything else that is not a folder (ENOTDIR); the rest of the path resolves as
// usual.
Expected<FileDescriptor, std::error_code> open_folder(const std::filesystem::path& path);
// Opens the folder `name` inside `folder`, with the same refusals.
Expected<FileDescriptor, std::error_code> open_folder_at(int folder, std::string_view name);

// Where a relative path ("a/b/c") leads: the folder holding its last piece, opened piece by piece
// from `folder` with open_folder_at (so a link on the way is refused), and that last piece. Every
// piece must be a plain name.
struct Place {
  FileDescriptor folder;
  std::string name;
};
Expected<Place, std::error_code> reach(int folder, std::string_view relative);

// What an entry is by its own metadata: a link is a link, whatever it points to.
enum class EntryKind { file, folder, link, other };  // other: a pipe, a socket, a device
struct FolderEntry {
  std::string name;
  EntryKind kind;
};
// The entries of an open folder ("." and ".." left out), in the order the system lists them. An
// entry that vanishes while it is looked at is left out.
Expected<std::vector<FolderEntry>, std::error_code> list_folder(int folder);
// The kind of `name` in `folder`; ENOENT when nothing has the name.
Expected<EntryKind, std::error_code> entry_kind(int folder, std::string_view name);

// Creates the file `name` in `folder`, write-only and close-on-exec, with `mode` less the umask.
// Fails with EEXIST when anything has the name, a link (dangling or not) included.
Expected<FileDescriptor, std::error_code> create_exclusive_at(int folder, std::string_view name, mode_t mode);
// Moves `from` (itself: a link stays a link) to `to`, replacing what `to` names as rename(2) does.
FileResult rename_at(int from_folder, std::string_view from, int to_folder, std::string_view to);
// Removes `name` itself: a file, a link or any other entry but a folder (EISDIR).
FileResult remove_at(int folder, std::string_view name);

// Sets the access and modification times of the regular file or folder `name` in `folder`: it is
// opened read-only and non-blocking without following a link, and looked at before anything is
// set, so a pipe is never waited on. Anything else (a link, a pipe, a socket, a device) is left
// alone: false. True when the times were set. (This system cannot set a file's creation time.)
Expected<bool, std::error_code> set_times_at(int folder, std::string_view name,
                                             std::chrono::system_clock::time_point time);
// The same on an open file or folder, whatever it is.
FileResult set_times(int fd, std::chrono::system_clock::time_point time);

// Removes `name` in `folder` and, when it is a folder, everything inside it first. A link (to a
// file or a folder, dangling or not) is removed itself and never followed, at any depth: each
// folder of the tree is opened relative to the one holding it, refusing links, and its entries are
// removed relative to it. Entries that vanish meanwhile are passed over. Removal goes on past a
// failed entry, so as much as possible goes; the first failure is returned (the tree then stays,
// partly emptied). ENOENT when nothing has the name. Each level of the tree holds one descriptor
// open while it is emptied.
FileResult remove_tree(int folder, std::string_view name);
// The same for the last piece of `path` ("a/b/" names "b"), inside the folder that the rest of
// the path names; that rest is resolved as usual.
FileResult remove_tree(const std::filesystem::path& path);

// Removes `path` by its own facts, never following it: a folder as remove_tree removes it, anything
// else (a link included, whatever it points to) as one entry through `files`. ENOENT when nothing
// has the name.
FileResult remove_item(const std::filesystem::path& path, FileSystem& files = system_file_system());

}  // namespace tarnik::core::platform

namespace tarnik::core::platform {


}  // namespace tarnik::core::platform
