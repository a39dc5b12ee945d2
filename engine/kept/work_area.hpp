// Run folders and kept copies in the work folder.
//
// Every reading writes into its own run folder ("run-" and 16 hex digits) in the work folder. A run
// folder holding a file `lock` is a kept copy and survives the run; every other run folder is
// deleted when its reading closes, at exit, or by the sweep at the next launch. Nothing here takes
// a lock: callers that change the work folder hold the work-area lock around these calls.
//
// Keeping is ordered so that a crash at any point leaves either the old, unkept reading or a whole
// kept copy: the kept files are renamed, the new index and the lock are written and synced under
// temporary names, the index is renamed into place, and the rename of "lock.tmp" to "lock" is the
// one step at which the folder becomes kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"
#include "engine/kept/kept_index.hpp"
#include "engine/kept/keys.hpp"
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

Expected<void, core::IoError> write_synced(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
Expected<void, core::IoError> sync_path(const std::filesystem::path& path);
Expected<void, core::IoError> commit_lock(const std::filesystem::path& folder);
// Keeps only "lock", "tarnik-kept.index" and files named by 32 hexadecimal digits; errors ignored.
void prune_kept_folder(const std::filesystem::path& folder);
// Sets the access and modification times of every entry and of the folder; errors ignored. (This
// system cannot set a file's creation time.)
void stamp_kept_times(const std::filesystem::path& folder, std::chrono::system_clock::time_point time);
// Removes the tree, retrying five times (0.1 to 0.5 s apart); whether it is gone.
bool remove_tree_retrying(const std::filesystem::path& path);
Expected<void, core::IoError> remove_lock(const std::filesystem::path& folder);
// The lock first, then the tree; whether anything is left (the next sweep removes it).
Expected<bool, core::IoError> remove_kept_copy_folder(const std::filesystem::path& folder);

// The steps of keeping, numbered as they run; a test can stop the process after any of them.
enum class KeepStep { Listed = 1, Checked, Renamed = 5, IndexWritten = 8, LockWritten = 10, IndexCommitted = 11,
                      LockCommitted = 12, Tidied = 13, ReadBack = 14, OthersRemoved = 15 };

struct KeepInput {
  std::filesystem::path work_folder;
  KeptIndex* index;  // the open copy's index; replaced by the index read back
  const CopyKey* copy_key;
  const LockKey* lock_key;
  std::optional<std::span<const std::uint8_t>> record;  // the kept record's bytes (none: no record)
  std::function<void(KeepStep)> after_step;  // for tests; may be empty
};

// Turns an opened reading's run folder into the kept copy, and removes every other kept copy.
// Answers the sequence written.
Expected<std::uint64_t, core::IoError> keep_copy(const KeepInput& input);

}  // namespace tarnik::kept
