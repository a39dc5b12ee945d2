/*
 * Runs one I/O context on a fixed set of threads, from construction until stop() has joined them.
 */
#include "engine/core/async/runtime.hpp"

#include <pthread.h>

#include "engine/core/async/blocking.hpp"

namespace tarnik::core::async {

EngineRuntime::EngineRuntime() : keep_running_(context_.get_executor()) {
  // Registered before the workers start, so whatever they run finds the pool in place.
  asio::make_service<BlockingPool>(context_, kBlockingThreads);
  for (std::size_t i = 0; i < kEngineWorkers; ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), kEngineThreadName);
      context_.run();
    });
  }
}

void EngineRuntime::stop() {
  keep_running_.reset();
  context_.stop();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  asio::use_service<BlockingPool>(context_).stop();
}

EngineRuntime::~EngineRuntime() { stop(); }

}  // namespace tarnik::core::async
