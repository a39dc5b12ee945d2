// Tasks started on their own: spawn() runs a task on a new strand of an executor and gives a handle
// that tells without waiting whether it has finished, can be awaited (with or without a limit) and
// can abort it. Dropping the handle leaves the task running.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/core/async/task.hpp"
#include "engine/core/async/time.hpp"

namespace tarnik::core::async {

template <class T>
class TaskHandle {
 public:
  // What a task of T gives: T itself, or an empty value for a task of void.
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  struct State {
    explicit State(Executor strand) : strand(std::move(strand)) {}
    Executor strand;
    asio::cancellation_signal cancel;  // emitted on the strand only
    std::mutex mutex;
    bool finished = false;
    std::optional<Value> value;
    std::vector<std::shared_ptr<detail::Waiter<std::monostate>>> joiners;

    void keep(Value v) {
      std::lock_guard lock(mutex);
      value.emplace(std::move(v));
    }
    void finish() {
      std::vector<std::shared_ptr<detail::Waiter<std::monostate>>> waiting;
      {
        std::lock_guard lock(mutex);
        finished = true;
        waiting.swap(joiners);
      }
      for (auto& joiner : waiting) joiner->resume({});
    }
  };

  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  // True when the task has finished, waiting at most `limit` for it.
  Task<bool> wait(Duration limit) const {
    auto limited = with_time_limit(limit, wait_finished(state_));
    auto finished = co_await std::move(limited);
    co_return finished.has_value();
  }

  // Waits for the task's end and takes what it gave: nothing when it ended without a result (it was
  // aborted or threw), or when the result was taken already.
  Task<std::optional<Value>> join() const {
    auto state = state_;
    co_await wait_finished(state);
    std::lock_guard lock(state->mutex);
    co_return std::exchange(state->value, std::nullopt);
  }

  // Sends the task a terminal cancellation: the operation it waits on ends and it unwinds.
  void abort() const {
    asio::post(state_->strand, [state = state_] { state->cancel.emit(asio::cancellation_type::terminal); });
  }

 private:
  static Task<bool> wait_finished(std::shared_ptr<State> state) {
    auto enlist = [state](std::shared_ptr<detail::Waiter<std::monostate>> waiter) {
      std::unique_lock lock(state->mutex);
      bool finished = state->finished;
      detail::enlist_waiter(std::move(lock), finished, state->joiners, std::move(waiter));
    };
    auto waiting = detail::suspend<std::monostate>(std::move(enlist));
    auto done = co_await std::move(waiting);
    if (!done) detail::throw_cancelled();
    co_return true;
  }

  std::shared_ptr<State> state_;
};

namespace detail {

template <class T>
Task<void> run_and_keep(std::shared_ptr<typename TaskHandle<T>::State> state, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    state->keep({});
  } else {
    state->keep(co_await std::move(task));
  }
}

}  // namespace detail

template <class T>
TaskHandle<T> spawn(const Executor& executor, Task<T> task) {
  Executor strand = asio::make_strand(executor);
  auto state = std::make_shared<typename TaskHandle<T>::State>(strand);
  asio::co_spawn(strand, detail::run_and_keep<T>(state, std::move(task)),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr) { state->finish(); }));
  return TaskHandle<T>(state);
}

}  // namespace tarnik::core::async
