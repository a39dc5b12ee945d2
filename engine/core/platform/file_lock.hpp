// Advisory locks on whole files, which belong to the open file rather than to the process: a second
// open of the same file, even in this process, does not share the first one's lock. The lock goes
// when the file is unlocked or its last descriptor closes.
//
// Linux edition: flock(2) on an open descriptor; a file's identity is its device and inode.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

#include "engine/core/platform/files.hpp"

namespace tarnik::core::platform {

// Opens `path` for reading and writing, close-on-exec, creating it with `mode` (less the umask)
// when missing; an existing file is never emptied.
Expected<FileDescriptor, std::error_code> open_or_create(const std::filesystem::path& path, mode_t mode);

// Takes the exclusive lock of the open file without waiting: true when taken, false when another
// open file holds it.
Expected<bool, std::error_code> try_lock_exclusive(int fd);
// Lets the lock of the open file go. Best effort.
void unlock(int fd);

// Whether `path` still names the file open as `fd`; false when either cannot be looked at.
bool names_open_file(const std::filesystem::path& path, int fd);

}  // namespace tarnik::core::platform
