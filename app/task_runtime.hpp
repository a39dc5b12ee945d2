// The shell's asynchronous runtime, where task commands run: one I/O context and its threads, named
// "tarnik-shell". Stopping it drops the tasks still waiting.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <thread>
#include <vector>

#include "engine/core/async/task.hpp"

namespace tarnik::app {

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t threads = 2);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  core::async::Executor executor() { return context_.get_executor(); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnik::app
