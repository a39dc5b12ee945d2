// How far a backup has come, as the message loop estimates it from the phone's percents and the
// bytes moved. The phone gives a percent with its transfer, move and remove requests; within a
// transfer the estimate moves from the last finished percent towards the message's percent in step
// with the files or bytes done, and it never goes down.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/device-link/backup_delegate.hpp"

namespace tarnik::link {

// Byte-driven reports are made at most once per this many bytes moved.
inline constexpr std::uint64_t kProgressStep = 262'144;

// The loop's progress state, all zero when the loop starts.
struct ProgressTracker {
  double last_percent = 0;         // the highest percent of a finished message
  std::uint64_t base_bytes = 0;    // bytes moved by finished UploadFiles and DownloadFiles messages
  std::uint64_t reported_bytes = 0;  // the byte total at the last threshold report
  double max_percent = 0;          // the highest estimate so far
};

// The part of the current message that is done: files done of all files, or bytes done of the total
// the phone announced.
struct ProgressFraction {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool counts_bytes = false;
};

// The estimate with `bytes_done` moved by the current message, `fraction` of it done, and its percent
// `percent` (none when it carried none); raises the tracker's max_percent.
BackupProgress estimate_backup_progress(ProgressTracker& tracker, std::uint64_t bytes_done,
                                        ProgressFraction fraction, std::optional<double> percent);

// A message has ended that moved `bytes_done` bytes (0 for one that moves none) and carried
// `percent`: adds its bytes to the tracker, raises the last percent, and gives the report to make.
BackupProgress finish_message_progress(ProgressTracker& tracker, std::uint64_t bytes_done,
                                       std::uint64_t announced_bytes, std::optional<double> percent);

// A percent as the phone gives it: a finite real above 0, or none. Any other value (an integer, 0, a
// negative, NaN or infinity) is ignored.
std::optional<double> usable_percent(std::optional<double> real);

}  // namespace tarnik::link
