/*
 * Runs one I/O context on its threads; the work guard keeps run() from returning while idle.
 */
#include "app/task_runtime.hpp"

#include <pthread.h>

namespace tarnik::app {

TaskRuntime::TaskRuntime(std::size_t threads) : keep_running_(context_.get_executor()) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "tarnik-shell");
      context_.run();
    });
  }
}

TaskRuntime::~TaskRuntime() {
  keep_running_.reset();
  context_.stop();
  // Destroying a joinable std::thread would terminate the program.
  for (auto& thread : threads_) thread.join();
}

}  // namespace tarnik::app
