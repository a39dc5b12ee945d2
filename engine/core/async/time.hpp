// Timers: a pause, and a time limit on a call.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "engine/core/async/task.hpp"

namespace tarnik::core::async {

using Duration = std::chrono::steady_clock::duration;

// Waits `duration` without holding a thread; throws when cancelled.
Task<void> sleep_for(Duration duration);

// Now plus `limit` on the steady clock, or the clock's end when that is past it.
std::chrono::steady_clock::time_point deadline_after(Duration limit);

namespace detail {

template <class T>
struct LimitState {
  explicit LimitState(const Executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  asio::cancellation_signal cancel_call;
  bool over = false;                         // an outcome has been delivered
  std::optional<std::optional<T>> outcome;   // the call's value, or nothing at the limit
  std::shared_ptr<Waiter<std::optional<T>>> waiter;

  void deliver(std::optional<T> value) {
    over = true;
    if (waiter) waiter->resume(std::move(value));
    else outcome = std::move(value);
  }
};

template <class T>
Task<void> run_limited(std::shared_ptr<LimitState<T>> state, Task<T> call) {
  T value = co_await std::move(call);
  if (state->over) co_return;  // late: the limit passed first
  state->timer.cancel();
  state->deliver(std::move(value));
}

}  // namespace detail

// Runs `call` for at most `limit`. Gives the call's value, or nothing when the limit passed first: then
// it returns at once, the call is sent a terminal cancellation and left to unwind on its own (the
// socket it waits on is closed as it unwinds), and its late result is ignored. The call therefore
// runs as a task of its own: it must own everything it uses (take its arguments by value).
template <class T>
Task<std::optional<T>> with_time_limit(Duration limit, Task<T> call) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::LimitState<T>>(executor);
  state->timer.expires_after(limit);
  state->timer.async_wait([state](std::error_code error) {
    if (error || state->over) return;
    state->cancel_call.emit(asio::cancellation_type::terminal);
    state->deliver(std::nullopt);
  });
  asio::co_spawn(executor, detail::run_limited(state, std::move(call)),
                 asio::bind_cancellation_slot(state->cancel_call.slot(), asio::detached));
  auto enlist = [state](std::shared_ptr<detail::Waiter<std::optional<T>>> waiter) {
    if (state->outcome) waiter->resume(std::move(*state->outcome));
    else state->waiter = std::move(waiter);
  };
  auto waiting = detail::suspend<std::optional<T>>(std::move(enlist));
  auto outcome = co_await std::move(waiting);
  if (!outcome) {  // this task is being cancelled: so is the call
    state->over = true;
    state->timer.cancel();
    state->cancel_call.emit(asio::cancellation_type::terminal);
    detail::throw_cancelled();
  }
  co_return std::move(*outcome);
}

}  // namespace tarnik::core::async
