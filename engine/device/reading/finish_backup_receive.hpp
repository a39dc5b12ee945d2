// The end of a reading: which kept files stand, whether the needed ones arrived whole, and the
// kept-copy index sealed into the run folder and read back at once. The copy is not kept yet: a crash
// leaves the folder to the sweep of unkept run folders. A Failed or DeviceRefused ending removes the
// run folder here, with remove_tree_with_retries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "engine/device/reading/backup_run.hpp"
#include "engine/device/reading/run_folder_removal.hpp"

namespace tarnik::device {

// How the backup part of a reading ended, as finish_backup_receive gives it.
struct ReadFinished {
  kept::KeptIndex index;  // as read back
  ReadingReport report;
};
struct ReadFailed {
  std::string text;
  ReadingReport report;
  TreeRemoval removal;
  bool disk_full = false;  // the index could not be written for lack of space or quota
};
struct ReadDeviceRefused {
  std::string description;
  std::int64_t code = 205;
  ReadingReport report;
  TreeRemoval removal;
};
using ReadOutcome = std::variant<ReadFinished, ReadFailed, ReadDeviceRefused>;

// Checks what arrived and writes the kept-copy index (see above); its disk work runs on the blocking
// pool.
Task<ReadOutcome> finish_backup_receive(ReadingReport report, std::optional<std::string> device_description,
                                        ReadingSummary summary, std::filesystem::path run_folder,
                                        const kept::CopyKey& copy_key, ReadingOptions options, FinishKind kind);

}  // namespace tarnik::device
