// The default file operations a BackupDelegate can use for real paths. Each runs its file-system
// calls on the runtime's blocking pool and awaits them. Failures are InternalError carrying the
// system's text of the failure ("No such file or directory (os error 2)"), or "background task
// failed" when the blocking task ended without a result.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"
#include "engine/device-link/backup_delegate.hpp"

namespace tarnik::link {

// A path's facts as the file system gives them.
struct FileFacts {
  bool is_folder = false;
  bool is_file = false;
  std::uint64_t size = 0;
  std::optional<FileTime> modified;  // none when the system reports a time out of range
};

// The facts of `path`, following symbolic links. Blocking.
Expected<FileFacts, core::IoError> file_metadata(const std::filesystem::path& path);

// Creates the folder and every missing folder above it, each with mode 0777 less the process's
// file-creation mask; an existing folder is success.
Task<Expected<void, LinkError>> default_create_folder(std::filesystem::path path);
// True when the path exists, a link counting by what it points to; any failure gives false.
Task<bool> default_item_exists(std::filesystem::path path);
// True when file_metadata says folder; any failure gives false.
Task<bool> default_is_folder(std::filesystem::path path);
// Removes the item by its own facts: a folder with everything inside it, anything else (a symbolic
// link included, whatever it points to) as a single entry. Nothing is followed, at any depth.
Task<Expected<void, LinkError>> default_remove_item(std::filesystem::path path);
// Lists the folder in the order the file system gives its entries ("." and ".." left out), each with
// its own facts (a link is not followed). An entry whose facts cannot be read is still listed, with
// no type, size 0 and no time; a failure to read the next entry ends the listing with what was read.
// `before_facts`, when given, is called with each entry's raw name just before its facts are read.
Task<Expected<std::vector<FolderEntry>, LinkError>> default_list_folder(
    std::filesystem::path path, std::function<void(const std::string& name)> before_facts = nullptr);

}  // namespace tarnik::link
