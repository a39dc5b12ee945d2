// A race of signal arms and one work arm, polled in a fixed order.
//
// The arms are signals (a stop switch, a failure signal...) followed by the work itself. The race
// first asks each signal in order whether it is already complete; the first one that is wins, and
// the work never starts, so it has read or written nothing. Otherwise every arm runs on the caller's
// executor, and the first arm to complete wins:
//   - a signal arm that wakes first asks the signals before it again, in order, and the first of
//     them that is complete wins in its place;
//   - the work wins the moment it returns, before any signal it raised on the way has woken its arm,
//     so work that raises a signal and then fails without waiting keeps its own result.
// The losing arms are then cancelled where they stand (an exchange may be cut off inside a frame) and
// the race returns once all of them have unwound, so the work may borrow what its caller owns.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "engine/core/async/notification.hpp"
#include "engine/core/async/task.hpp"

namespace tarnik::core::async {

// An arm of a race that is not the work: it can say at once whether it is complete, and wait until
// it is.
class RaceSignal {
 public:
  virtual ~RaceSignal() = default;
  // Whether the arm is complete now; may take what completes it (a notification's permit).
  virtual bool ready() = 0;
  // Ends when the arm is complete; throws when cancelled.
  virtual Task<void> wait() = 0;
};

// A notification as a race arm: complete when notified.
class NotificationSignal : public RaceSignal {
 public:
  explicit NotificationSignal(Notification& notification) : notification_(notification) {}
  bool ready() override { return notification_.try_take(); }
  Task<void> wait() override { return notification_.wait(); }

 private:
  Notification& notification_;
};

template <class R>
struct RaceOutcome {
  std::size_t arm = 0;       // the winner: a signal's index, or the number of signals for the work
  std::optional<R> result;   // the work's result when the work won
};

namespace detail {

template <class R>
struct RaceState {
  explicit RaceState(std::vector<RaceSignal*> signals)
      : signals(std::move(signals)),
        cancels(std::make_unique<asio::cancellation_signal[]>(this->signals.size() + 1)),
        ended(this->signals.size() + 1, false),
        running(this->signals.size() + 1) {}

  std::vector<RaceSignal*> signals;
  std::unique_ptr<asio::cancellation_signal[]> cancels;  // one per arm, the work's last
  std::vector<bool> ended;
  std::size_t running;
  std::optional<std::size_t> winner;
  std::optional<R> result;
  std::shared_ptr<Waiter<std::monostate>> race;
  // An arm runs from its start up to its first wait, so one may win while later arms are not yet
  // started and have nothing to receive a cancellation: theirs waits until all have started.
  bool started = false;
  bool cancel_waiting = false;

  void settle(std::size_t arm) {
    if (winner) return;
    winner = arm;
    cancel_arms();
  }
  void cancel_arms() {
    if (!started) {
      cancel_waiting = true;
      return;
    }
    for (std::size_t i = 0; i < ended.size(); ++i)
      if (!ended[i] && i != winner) cancels[i].emit(asio::cancellation_type::terminal);
  }
  void arm_ended(std::size_t arm) {
    ended[arm] = true;
    if (--running == 0) race->resume({});
  }
};

template <class R>
Task<void> signal_arm(std::shared_ptr<RaceState<R>> state, std::size_t arm) {
  co_await state->signals[arm]->wait();
  if (state->winner) co_return;
  for (std::size_t earlier = 0; earlier < arm; ++earlier) {
    if (state->signals[earlier]->ready()) {
      state->settle(earlier);
      co_return;
    }
  }
  state->settle(arm);
}

template <class R>
Task<void> work_arm(std::shared_ptr<RaceState<R>> state, Task<R> work) {
  R result = co_await std::move(work);
  if (state->winner) co_return;
  state->result.emplace(std::move(result));
  state->settle(state->signals.size());
}

}  // namespace detail

// Runs the race described above. Throws when the race itself is cancelled before any arm won (after
// its arms have unwound).
template <class R>
Task<RaceOutcome<R>> race(std::vector<RaceSignal*> signals, Task<R> work) {
  for (std::size_t arm = 0; arm < signals.size(); ++arm)
    if (signals[arm]->ready()) co_return RaceOutcome<R>{arm, std::nullopt};

  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::RaceState<R>>(std::move(signals));
  auto enlist = [&](std::shared_ptr<detail::Waiter<std::monostate>> waiter) {
    state->race = std::move(waiter);
    state->race->on_cancel([weak = std::weak_ptr(state)] {
      if (auto held = weak.lock()) held->cancel_arms();
    });
    auto when_ended = [&state](std::size_t arm) {
      return asio::bind_cancellation_slot(state->cancels[arm].slot(),
                                          [state, arm](std::exception_ptr) { state->arm_ended(arm); });
    };
    for (std::size_t arm = 0; arm < state->signals.size(); ++arm)
      asio::co_spawn(executor, detail::signal_arm(state, arm), when_ended(arm));
    asio::co_spawn(executor, detail::work_arm(state, std::move(work)), when_ended(state->signals.size()));
    state->started = true;
    if (state->cancel_waiting) state->cancel_arms();
  };
  auto waiting = detail::suspend<std::monostate>(std::move(enlist));
  co_await std::move(waiting);
  if (!state->winner) detail::throw_cancelled();
  co_return RaceOutcome<R>{*state->winner, std::move(state->result)};
}

}  // namespace tarnik::core::async
