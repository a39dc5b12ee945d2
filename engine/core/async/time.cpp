#include "engine/core/async/time.hpp"

#include <asio/use_awaitable.hpp>

namespace tarnik::core::async {

Task<void> sleep_for(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tarnik::core::async
