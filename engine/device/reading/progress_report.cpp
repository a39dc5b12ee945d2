// The reading's progress snapshots and its estimate of the minutes left.
#include "engine/device/reading/progress_report.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/device/reading/keep_delegate_state.hpp"

namespace tarnik::device {

namespace {

// Whole minutes, rounded up and held to what 32 bits count.
std::uint32_t held_minutes(double minutes) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0 and never
  // reaches the cast.
  if (!(minutes > 0)) return 0;
  double rounded = std::ceil(minutes);
  // Compared as doubles before the cast, since converting a value out of range to an integer is
  // undefined.
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace

// Members are initialised in the header's order, so clock_ must stay declared before
// reading_start_, which calls it. An empty clock is replaced first, or that call would throw.
ProgressReport::ProgressReport(std::chrono::milliseconds report_interval,
                               std::optional<std::chrono::duration<double>> expected_duration, KeepClock clock,
                               ProgressSender sender)
    : report_interval_(report_interval),
      expected_duration_(expected_duration),
      clock_(clock ? std::move(clock) : KeepClock([] { return Clock::now(); })),
      reading_start_(clock_()),
      sender_(std::move(sender)) {}

bool ProgressReport::mark_transfer_started() {
  // The exchange lets one caller through, however many threads race. The flag is up shortly before
  // the start time is stored, and minutes_left answers nothing in that gap.
  if (transfer_started_.exchange(true)) return false;
  std::lock_guard lock(transfer_mutex_);
  transfer_start_ = now();
  return true;
}

std::optional<std::uint32_t> ProgressReport::minutes_left(Clock::time_point at, double percent) {
  std::optional<Clock::time_point> transfer_start;
  {
    std::lock_guard lock(transfer_mutex_);
    transfer_start = transfer_start_;
  }
  if (!transfer_start) return std::nullopt;
  using Seconds = std::chrono::duration<double>;
  // Assumes a steady pace: 25 percent after 600 seconds gives 75 * 600 / 25 / 60 = 30 minutes.
  // Below 1 percent the division would swing too widely, so the expected duration serves instead.
  if (percent >= 1 && percent < 100) {
    double t = Seconds(at - *transfer_start).count();
    return held_minutes((100 - percent) * t / percent / 60);
  }
  if (percent >= 100) return 0;
  if (expected_duration_) {
    double s = Seconds(at - reading_start_).count();
    // Held to at least 60 seconds, so an overrun still shows one minute: 1800 expected with 300
    // gone gives 25, with 1790 gone gives 1.
    return held_minutes(std::fmax(expected_duration_->count() - s, 60.0) / 60);
  }
  return std::nullopt;
}

void ProgressReport::send_snapshot(const UploadRecords& records, const UploadTally& tally, bool forced) {
  if (!transfer_started_.load()) return;
  auto at = now();
  if (!forced && last_snapshot_ && at - *last_snapshot_ < report_interval_) return;
  // Forced snapshots move the mark too, so the next unforced one waits a full interval after them.
  last_snapshot_ = at;

  double percent = device_percent_.load();
  Snapshot snapshot;
  // Takes the raw percent, since -1 must select the expected duration; only the percent sent out
  // is clamped, to 0.
  snapshot.minutes = minutes_left(at, percent);
  snapshot.arrived = records.arrived();
  snapshot.percent = std::clamp(percent, 0.0, 100.0);
  snapshot.received = tally.received.load();
  snapshot.kept = tally.kept.load();
  sender_.send(std::move(snapshot));
}

void ProgressReport::announce_messages(const Arrival& arrival) {
  // Each new upload of the messages database calls this again, and only the first is told.
  if (messages_announced_) return;
  messages_announced_ = true;
  sender_.send(MessagesStarted{arrival.percent_known, arrival.percent, arrival.since_start});
}

}  // namespace tarnik::device
