// Keeping a copy: turning an opened reading's run folder into the kept copy of the work folder.
//
// Keeping is ordered so that a crash at any point leaves either the old, unkept reading or a whole
// kept copy: the kept files are renamed, the new index and the lock are written and synced under
// temporary names, the index is renamed into place, and the rename of "lock.tmp" to "lock" is the
// one step at which the folder becomes kept. Until then a failure puts the folder back as it was.
//
// All of it happens inside the run folder opened once, directly in the work folder. No symbolic
// link found there is followed: a link where a folder on a kept file's path or a kept file should
// be fails the keep with the system's ELOOP before anything is moved out of place, and temporary
// files are created exclusively, so nothing outside the work area is written or moved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"
#include "engine/kept/kept_index.hpp"
#include "engine/kept/keys.hpp"
#include "engine/kept/lock.hpp"

namespace tarnik::kept {

// The points a keep passes, in the order it passes them; a test can stop the process at any one.
enum class KeepStep {
  Listed,          // the other kept copies are known
  Checked,         // the folder is a reading of this work area, not yet kept, and its sequence chosen
  Renamed,         // every kept file has its new random name
  IndexWritten,    // the new index is written and synced under its temporary name
  LockWritten,     // the lock is written and synced under its temporary name
  IndexCommitted,  // the new index has its own name
  LockCommitted,   // the lock has its own name: the folder is kept
  Tidied,          // the folder is synced, pruned and stamped with the time of keeping
  ReadBack,        // the index was read back and replaces the open one
  OthersRemoved,   // every other kept copy is gone
};

struct KeepInput {
  std::filesystem::path work_folder;
  KeptIndex* index;  // the open copy's index; replaced by the index read back
  const CopyKey* copy_key;
  const LockKey* lock_key;
  std::optional<std::span<const std::uint8_t>> record;  // the kept record's bytes (none: no record)
  std::function<void(KeepStep)> after_step;  // for tests; may be empty
};

// Turns an opened reading's run folder into the kept copy, and removes every other kept copy.
// Answers the sequence written. A run folder that is not directly in the work folder (or is a
// link) fails with "not a reading of this work area" (invalid input); one that holds a lock with
// "the copy is already kept" (already exists).
Expected<std::uint64_t, core::IoError> keep_copy(const KeepInput& input);

}  // namespace tarnik::kept
