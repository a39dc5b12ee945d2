// The engine runtime: one I/O context run by kEngineWorkers threads named "tarnik-engine", with its
// blocking pool (blocking.hpp). Tasks are started with spawn(), each on a strand of its own, so one
// task never runs on two threads at once though it may move between them.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <thread>
#include <vector>

#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"

namespace tarnik::core::async {

inline constexpr std::size_t kEngineWorkers = 2;
inline constexpr char kEngineThreadName[] = "tarnik-engine";

class EngineRuntime {
 public:
  EngineRuntime();
  // Stops the context, joins the workers, then the blocking pool's threads: nothing of the runtime
  // runs again, and the tasks still waiting stay, unrun, until the runtime goes. The context itself
  // stays until then, for a task of another context may hold a strand of it (a handle of one of its
  // tasks, say): that task must go first. Later calls do nothing more.
  void stop();
  // Stops it, then drops the tasks still waiting.
  ~EngineRuntime();
  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;

  Executor executor() { return context_.get_executor(); }

  template <class T>
  TaskHandle<T> spawn(Task<T> task) {
    return async::spawn(executor(), std::move(task));
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::vector<std::thread> workers_;
};

}  // namespace tarnik::core::async
