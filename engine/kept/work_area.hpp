// Run folders and kept copies in the work folder.
//
// Every reading writes into its own run folder ("run-" and 16 hex digits) in the work folder. A run
// folder holding a file `lock` is a kept copy and survives the run; every other run folder is
// deleted when its reading closes, at exit, or by the sweep at the next launch. Nothing here takes
// a lock: callers that change the work folder hold the work-area lock around these calls.
//
// Everything that writes, stamps or removes works inside an open run folder and never follows a
// symbolic link found there: a link is removed as a link, and what it points to, outside the work
// area, is never written, stamped, moved or removed. Listings and reads follow links. Keeping a
// copy is in keep_copy.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"
#include "engine/kept/lock.hpp"

namespace tarnik::kept {

inline constexpr char kRunFolderPrefix[] = "run-";
inline constexpr char kIndexTemporaryName[] = "tarnik-kept.index.tmp";
inline constexpr char kLockTemporaryName[] = "lock.tmp";

struct KeptCopyListing {
  std::filesystem::path folder;
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> lock_modified;
  LockState lock;  // Valid, Newer or Damaged (an unreadable lock is listed as Damaged)
};

// Whether the path is a kept copy. A path whose state cannot be read counts as kept, so a sweep
// never deletes it.
bool holds_lock(const std::filesystem::path& path);
Expected<std::vector<std::filesystem::path>, core::IoError> list_run_folders(const std::filesystem::path& work_folder);
Expected<std::vector<std::filesystem::path>, core::IoError> list_unlocked_runs(const std::filesystem::path& work_folder);
// Newest first: higher sequences before lower, damaged locks last, ties by path.
Expected<std::vector<KeptCopyListing>, core::IoError> list_kept_copies(const std::filesystem::path& work_folder);
Expected<std::optional<KeptCopyListing>, core::IoError> newest_kept_copy(const std::filesystem::path& work_folder);

// Writes `bytes` to the new file `name` in the open `folder` (mode 0666 less the umask) and syncs
// it fully. The file is created exclusively and never through a link: a leftover under that name
// (a file, or a link, which is removed itself) is removed first; a folder there fails with EEXIST.
Expected<void, core::IoError> write_synced(int folder, std::string_view name, std::span<const std::uint8_t> bytes);
// Renames "lock.tmp" to "lock" in the open run folder: the one step that makes a folder kept.
Expected<void, core::IoError> commit_lock(int folder);
// Keeps only "lock", "tarnik-kept.index" and regular files named by 32 hexadecimal digits:
// sub-folders are removed with remove_tree_retrying, links and other entries (under a kept file's
// name too) as themselves, never followed; errors ignored.
void prune_kept_folder(const std::filesystem::path& folder);
void prune_kept_folder(int folder);
// Sets the access and modification times of every regular file and folder in the folder, then of
// the folder itself; links, pipes and the like are left alone, and errors ignored. (This system
// cannot set a file's creation time.)
void stamp_kept_times(const std::filesystem::path& folder, std::chrono::system_clock::time_point time);
void stamp_kept_times(int folder, std::chrono::system_clock::time_point time);
// Removes the tree (a link as itself), retrying five times (0.1 to 0.5 s apart); whether it is gone.
bool remove_tree_retrying(const std::filesystem::path& path);
bool remove_tree_retrying(int folder, std::string_view name);
// Removes the folder's lock (whatever has the name), then syncs the folder. A run folder that is a
// link is refused (ELOOP); a missing lock or folder is fine.
Expected<void, core::IoError> remove_lock(const std::filesystem::path& folder);
// The lock first, then the tree; whether anything is left (the next sweep removes it).
Expected<bool, core::IoError> remove_kept_copy_folder(const std::filesystem::path& folder);

}  // namespace tarnik::kept
