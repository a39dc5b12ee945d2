// StopSignal: the stop switch of one reading, shared by whoever may end the reading and the backup
// run. A lock guards the reason; the first reason set stays, and every request raises the
// notification. The run reads the reason under the lock and, while it waits on the phone, waits on
// the notification as the first arm of its stop races (StopArm).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "engine/core/async/notification.hpp"
#include "engine/core/async/race.hpp"
#include "engine/core/async/task.hpp"

namespace tarnik::device {

enum class StopReason : std::uint8_t {
  Stop = 0,  // the user stopped the reading, or a new reading or an opened copy replaced it
  Quit = 1,  // the application is quitting
};

class StopSignal {
 public:
  // Sets `reason` unless one is set already, then raises the notification.
  void request(StopReason reason) {
    {
      std::lock_guard lock(mutex_);
      if (!reason_) reason_ = reason;
    }
    notification_.notify();
  }
  std::optional<StopReason> reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }
  core::async::Notification& notification() { return notification_; }

 private:
  mutable std::mutex mutex_;
  std::optional<StopReason> reason_;
  core::async::Notification notification_;
};

// The reason, read under the signal's lock; any reason means the reading is stopped.
inline std::optional<StopReason> read_stop_reason(const StopSignal& stop) { return stop.reason(); }

// The stop signal as the first arm of a race: complete at once when a reason is set; otherwise it
// waits for the notification and reads the reason again, going on waiting after a wake-up that
// brought none.
class StopArm final : public core::async::RaceSignal {
 public:
  explicit StopArm(StopSignal& stop) : stop_(stop) {}
  bool ready() override { return read_stop_reason(stop_).has_value(); }
  core::async::Task<void> wait() override {
    while (!read_stop_reason(stop_)) co_await stop_.notification().wait();
  }

 private:
  StopSignal& stop_;
};

}  // namespace tarnik::device
