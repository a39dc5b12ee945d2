/*
 * Turns a message's bytes and percent into a progress report, keeping the running figures in the
 * caller's tracker. While a message runs, estimate_backup_progress places an estimate between the
 * last finished percent and the message's own, and changes only max_percent.
 * finish_message_progress then books the bytes and the percent for good. Both update the tracker
 * before building the report from it, so the percent shown is the highest so far, not the newest.
 */
#include "engine/device-link/backup_progress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnik::link {
namespace {

// 2^64: the first double that no longer fits an unsigned 64-bit count.
constexpr double kTwoTo64 = 18446744073709551616.0;

// A NaN maximum is replaced outright, because std::max would keep a NaN first argument forever.
void raise_max_percent(ProgressTracker& tracker, double estimate) {
  tracker.max_percent = std::isnan(tracker.max_percent) ? estimate : std::max(tracker.max_percent, estimate);
}

// The whole backup's size as the bytes moved so far make it at the tracker's percent; 0 when unknown,
// the largest count when the quotient does not fit one.
std::uint64_t estimated_total(const ProgressTracker& tracker, std::uint64_t bytes_total) {
  // The negated test also turns away a NaN percent, which `<= 0` would let through.
  if (!(tracker.max_percent > 0) || bytes_total == 0) return 0;
  double quotient = static_cast<double>(bytes_total) / (tracker.max_percent / 100.0);
  // Casting a double of 2^64 or more to the count is undefined, so this must precede the cast; it
  // also catches infinity.
  if (!(quotient < kTwoTo64)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(quotient);
}

BackupProgress progress_of(const ProgressTracker& tracker, std::uint64_t bytes_done, std::uint64_t announced,
                           std::uint64_t bytes_total) {
  return BackupProgress{
      .bytes_done = bytes_done,
      .announced_bytes = announced,
      .bytes_total = bytes_total,
      .estimated_total_bytes = estimated_total(tracker, bytes_total),
      .percent = tracker.max_percent > 0 ? tracker.max_percent : -1.0,
  };
}

}  // namespace

std::optional<double> usable_percent(std::optional<double> real) {
  if (!real || !std::isfinite(*real) || !(*real > 0)) return std::nullopt;
  return real;
}

BackupProgress estimate_backup_progress(ProgressTracker& tracker, std::uint64_t bytes_done,
                                        ProgressFraction fraction, std::optional<double> percent) {
  double estimate = tracker.last_percent;
  if (percent && *percent > estimate) {
    // A zero total would divide by zero, and done may exceed the total, hence the cap at 1.
    double done = fraction.total == 0
                      ? 0.0
                      : std::min(1.0, static_cast<double>(fraction.done) / static_cast<double>(fraction.total));
    // From 20 towards 60 with 1 of 4 done: 20 + 40 * 0.25 = 30.
    estimate += (*percent - estimate) * done;
  }
  raise_max_percent(tracker, estimate);
  return progress_of(tracker, bytes_done, fraction.counts_bytes ? fraction.total : 0,
                     tracker.base_bytes + bytes_done);
}

BackupProgress finish_message_progress(ProgressTracker& tracker, std::uint64_t bytes_done,
                                       std::uint64_t announced_bytes, std::optional<double> percent) {
  tracker.base_bytes += bytes_done;
  tracker.reported_bytes = tracker.base_bytes;
  if (percent && *percent > tracker.last_percent) tracker.last_percent = *percent;
  raise_max_percent(tracker, tracker.last_percent);
  // base_bytes already holds this message's bytes here, so adding bytes_done again would count
  // them twice.
  return progress_of(tracker, bytes_done, announced_bytes, tracker.base_bytes);
}

}  // namespace tarnik::link
