// Gate: an asynchronous lock with one permit. try_enter() takes it at once or answers false;
// enter() waits for it. Whoever holds it may hold it across waits; leave() hands it on.
#pragma once

#include <mutex>

#include "engine/core/async/notification.hpp"
#include "engine/core/async/task.hpp"

namespace tarnik::session {

class Gate {
 public:
  bool try_enter() {
    std::lock_guard lock(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  // Ends holding the gate; throws when cancelled (the task is being dropped).
  core::async::Task<void> enter() {
    while (!try_enter()) co_await left_.wait();
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    left_.notify();
  }

 private:
  std::mutex mutex_;
  bool held_ = false;
  core::async::Notification left_;
};

// Holds a gate already entered until it goes, however the holder's work ends.
class GateHold {
 public:
  explicit GateHold(Gate& gate) : gate_(gate) {}
  ~GateHold() { gate_.leave(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  Gate& gate_;
};

}  // namespace tarnik::session
