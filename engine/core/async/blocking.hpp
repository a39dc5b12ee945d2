// The blocking pool: threads for work that waits on the disk or on other blocking calls, so that the
// engine's workers never do. run_blocking() sends a function to the pool of the calling task's
// execution context (made with kBlockingThreads threads on first use) and waits for its result.
//
// A function that ends without a result (it threw, or the pool shut down before running it) gives
// the I/O error "background task failed"; so does a wait that was cancelled, and the function's late
// result is then dropped. A function that itself returns Expected<T, IoError> gives that Expected
// back, its own errors and this one side by side.
//
// The pool's work is where message text is read, listed and written out, and its threads then sit
// idle for as long as the program runs: each function's end wipes the stack it used (the first
// kBlockingStackWipe bytes below the job's frame) before its waiter is resumed.
#pragma once

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>

#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"
#include "engine/core/secure.hpp"

namespace tarnik::core::async {

inline constexpr std::size_t kBlockingThreads = 8;
// The deepest blocking work measured writes 42 KiB of its thread's stack (an export: the text
// transcript, the PDF and the manifest) and 36 KiB (a read copy opened up to its messages store);
// wiping three times that much takes one or two microseconds a job.
inline constexpr std::size_t kBlockingStackWipe = 128 * 1024;

class BlockingPool : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& context) : BlockingPool(context, kBlockingThreads) {}
  BlockingPool(asio::execution_context& context, std::size_t threads)
      : asio::execution_context::service(context), pool_(threads) {}

  template <class F>
  void post(F job) {
    asio::post(pool_, std::move(job));
  }

  // Jobs not yet started are dropped (their waits end without a result); running ones are awaited.
  // Later calls do nothing more.
  void stop() {
    pool_.stop();
    pool_.join();
  }

 private:
  void shutdown() override { stop(); }

  asio::thread_pool pool_;
};

IoError background_task_failed();

namespace detail {

template <class R>
struct BlockingResultOf {
  using type = Expected<R, IoError>;
};
template <class V>
struct BlockingResultOf<Expected<V, IoError>> {
  using type = Expected<V, IoError>;
};

template <class R, class F>
class BlockingJob {
 public:
  BlockingJob(std::shared_ptr<Waiter<R>> waiter, F work) : waiter_(std::move(waiter)), work_(std::move(work)) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  ~BlockingJob() {
    if (waiter_) waiter_->abandon();  // dropped without running
  }
  void operator()() {
    auto waiter = std::move(waiter_);
    auto result = run_work();
    core::wipe_stack(kBlockingStackWipe);
    if (!result) {
      waiter->abandon();
      return;
    }
    try {
      waiter->resume(std::move(*result));
    } catch (...) {
      waiter->abandon();
    }
  }

 private:
  // Kept out of operator(), so that every frame the work used lies below the one the wipe starts at.
  [[gnu::noinline]] std::optional<R> run_work() noexcept {
    try {
      return work_();
    } catch (...) {
      return std::nullopt;
    }
  }

  std::shared_ptr<Waiter<R>> waiter_;
  F work_;
};

}  // namespace detail

template <class F>
Task<typename detail::BlockingResultOf<std::invoke_result_t<F&>>::type> run_blocking(F work) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "a blocking function returns its result");
  auto executor = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<BlockingPool>(asio::query(executor, asio::execution::context));
  auto enlist = [&pool, work = std::move(work)](std::shared_ptr<detail::Waiter<R>> waiter) mutable {
    pool.post(detail::BlockingJob<R, F>(std::move(waiter), std::move(work)));
  };
  auto waiting = detail::suspend<R>(std::move(enlist));
  auto result = co_await std::move(waiting);
  if (!result) co_return unexpected(background_task_failed());
  co_return std::move(*result);
}

}  // namespace tarnik::core::async
