// The reading's progress as the keep delegate tells it. It keeps when the reading and the transfer
// started (the transfer at the first upload, or at the phone's first report that has a byte total)
// and the phone's latest percent, and from them estimates the minutes left. Snapshots of every
// keep-list file's arrival, with the byte counts and the estimate, go out once the transfer has
// started, at most once per report interval unless forced; the messages database's first creation
// is announced once.
//
// The clock, the percent and the transfer start may be used from any thread (the start behind a lock
// of its own). Snapshots and the announcement are sent with the delegate's state lock held, which
// guards their marks; the transfer-start lock is taken below it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "engine/device/reading/keep_delegate.hpp"
#include "engine/device/reading/reading_progress.hpp"

namespace tarnik::device {

class UploadRecords;
struct UploadTally;

class ProgressReport {
 public:
  using Clock = std::chrono::steady_clock;

  // `clock` is the monotonic clock (steady_clock when empty); the reading starts now.
  ProgressReport(std::chrono::milliseconds report_interval,
                 std::optional<std::chrono::duration<double>> expected_duration, KeepClock clock,
                 ProgressSender sender);

  Clock::time_point now() const { return clock_(); }
  Clock::duration since_reading_start() const { return now() - reading_start_; }

  // The phone's latest percent; -1.0 until it has reported one.
  double device_percent() const { return device_percent_.load(); }
  void set_device_percent(double percent) { device_percent_.store(percent); }

  // Sets the transfer-started flag; true for the one call that set it, which also stores the
  // transfer start.
  bool mark_transfer_started();
  bool transfer_started() const { return transfer_started_.load(); }

  // Sends a snapshot of `records`' arrivals and the tally's counts, unless the transfer has not
  // started or, when not forced, the last one went out less than the report interval ago. Called
  // with the state lock held.
  void send_snapshot(const UploadRecords& records, const UploadTally& tally, bool forced);
  // Tells once that the messages database has first been created. Called with the state lock held.
  void announce_messages(const Arrival& arrival);

 private:
  // Minutes left: from the phone's percent and the time since the transfer started, else from the
  // expected duration of the reading; none before either is known.
  std::optional<std::uint32_t> minutes_left(Clock::time_point at, double percent);

  std::chrono::milliseconds report_interval_;
  std::optional<std::chrono::duration<double>> expected_duration_;
  KeepClock clock_;
  Clock::time_point reading_start_;
  ProgressSender sender_;

  std::atomic<double> device_percent_{-1.0};
  std::atomic<bool> transfer_started_{false};
  std::mutex transfer_mutex_;
  std::optional<Clock::time_point> transfer_start_;

  // Behind the delegate's state lock.
  std::optional<Clock::time_point> last_snapshot_;
  bool messages_announced_ = false;
};

}  // namespace tarnik::device
