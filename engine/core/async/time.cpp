/*
 * Coroutine pause and saturating deadline, both on the steady clock.
 */
#include "engine/core/async/time.hpp"

#include <asio/use_awaitable.hpp>

namespace tarnik::core::async {

Task<void> sleep_for(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

std::chrono::steady_clock::time_point deadline_after(Duration limit) {
  const auto now = std::chrono::steady_clock::now();
  // Compares with the room left before adding, because now + limit could overflow: Duration::max()
  // gives time_point::max() once the clock is past zero.
  return limit > std::chrono::steady_clock::time_point::max() - now ? std::chrono::steady_clock::time_point::max()
                                                                     : now + limit;
}

}  // namespace tarnik::core::async
