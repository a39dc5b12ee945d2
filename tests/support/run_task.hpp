// Running engine tasks in a test: on a context of the test's own, driven by the test's thread until
// nothing is left to do.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include "engine/core/async/task.hpp"

namespace tarnik::test_support {

namespace detail {
template <class T>
core::async::Task<void> keep_result(core::async::Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
inline void rethrow(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}
}  // namespace detail

// Runs `task` and everything it started on `context` until all of it has ended; gives the task's value.
template <class T>
T run_task(asio::io_context& context, core::async::Task<T> task) {
  std::optional<T> result;
  asio::co_spawn(context, detail::keep_result(std::move(task), result), detail::rethrow);
  context.restart();
  context.run();
  return std::move(*result);
}

inline void run_task(asio::io_context& context, core::async::Task<void> task) {
  asio::co_spawn(context, std::move(task), detail::rethrow);
  context.restart();
  context.run();
}

template <class T>
T run_task(core::async::Task<T> task) {
  asio::io_context context;
  return run_task(context, std::move(task));
}

// Runs `task` on `context` until it has ended, leaving what it started (tasks of its own, timers)
// where they stand; gives its value.
inline void run_until_done(asio::io_context& context, core::async::Task<void> task) {
  bool done = false;
  std::exception_ptr failure;
  auto ended = [&](std::exception_ptr e) {
    failure = e;
    done = true;
  };
  asio::co_spawn(context, std::move(task), ended);
  context.restart();
  while (!done)
    if (context.run_one() == 0) throw std::logic_error("the task waits on something that will never come");
  detail::rethrow(failure);
}

template <class T>
T run_until_done(asio::io_context& context, core::async::Task<T> task) {
  std::optional<T> result;
  run_until_done(context, detail::keep_result(std::move(task), result));
  return std::move(*result);
}

// Lets everything on `context` run for `duration` of real time.
inline void run_for(asio::io_context& context, std::chrono::steady_clock::duration duration) {
  context.restart();
  context.run_for(duration);
}

// Lets everything on `context` run, 10 ms of real time at a step, until `done()` holds or a minute
// has passed; answers whether it holds. A loaded machine changes when it holds, not whether.
template <class Done>
bool run_until(asio::io_context& context, Done done) {
  for (int i = 0; i < 6000 && !done(); ++i) run_for(context, std::chrono::milliseconds(10));
  return done();
}

}  // namespace tarnik::test_support
