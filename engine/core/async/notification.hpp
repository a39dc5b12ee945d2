// Notification: an asynchronous signal of the notify-one kind. notify() wakes one waiting task; when
// none is waiting it keeps one permit, and the next wait (or try_take) takes it and ends at once.
// Several notifies while nobody waits keep a single permit. Safe to use from any thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <variant>

#include "engine/core/async/task.hpp"

namespace tarnik::core::async {

class Notification {
 public:
  Notification() : state_(std::make_shared<State>()) {}
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void notify();
  // Takes the kept permit; false when there is none.
  bool try_take();
  // Ends when notified; throws when cancelled (the task is being dropped).
  Task<void> wait();

 private:
  using Waiter = detail::Waiter<std::monostate>;
  struct State {
    std::mutex mutex;
    bool permit = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarnik::core::async
