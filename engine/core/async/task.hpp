// Tasks of the engine runtime: Asio coroutines (`Task<T>`), and the one primitive the rest of this
// folder is built from: a suspended coroutine that another thread resumes with a value.
//
// Every coroutine runs on an executor that never runs two of its handlers at once (a strand of the
// engine context, or a context with one thread); the notifications, channels, races and time limits
// of this folder rely on that. Cancellation is Asio's: a terminal cancellation sent through a
// coroutine's cancellation slot ends the operation it waits on, which throws
// asio::system_error(operation_aborted), and every later co_await of a coroutine throws the same.
// Such an exception only unwinds a task that is being dropped; it is caught where the task was
// started (spawn, race, time limit) and never carries a result.
//
// A task waiting on a notification, a channel or a task handle keeps its context's work counted, so
// the context (the engine runtime) must outlive every such object on which a task still waits.
//
// GCC 12 destroys a capturing lambda that is a temporary of a co_await expression twice: never write
// a capturing lambda inside a co_await expression; name it in a statement of its own and pass that.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/async/co_try.hpp"

namespace tarnik::core::async {

template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

namespace detail {

struct PendingList;

// A wait of this folder, entered in the list of the context its coroutine runs on until it is
// resumed. When a context shuts down it destroys the operations still pending on it, and with each
// the coroutine waiting on it; it drops the waits of its list the same way, each coroutine destroyed
// unresumed. These waits are kept in objects of their own (a task handle's joiners, a time limit, a
// notification), and a coroutine may own the object that keeps its wait (it waits through a task
// handle it holds): without the drop the two would keep each other alive once the context is gone.
class PendingWait : public std::enable_shared_from_this<PendingWait> {
 public:
  PendingWait() = default;
  PendingWait(const PendingWait&) = delete;
  PendingWait& operator=(const PendingWait&) = delete;
  virtual ~PendingWait() { leave(); }

 protected:
  // Enters the wait in the list of `executor`'s context (nothing once that context has shut down).
  void enter(const Executor& executor);
  // Takes it out of the list: it has been resumed.
  void leave();

 private:
  friend struct PendingList;
  // Destroys the waiting coroutine without resuming it; a later resume finds nothing to resume.
  virtual void drop() = 0;

  std::shared_ptr<PendingList> list_;
  std::list<std::weak_ptr<PendingWait>>::iterator place_;
  bool entered_ = false;  // guarded by the list's lock
};

// One suspended coroutine waiting for a value of type T. It is resumed at most once: by resume() or
// abandon() from any thread, or by a cancellation of its wait. The coroutine continues on its own
// executor, never inside the caller of resume().
template <class T>
class Waiter final : public PendingWait {
 public:
  template <class Handler>
  static std::shared_ptr<Waiter> make(Handler handler) {
    auto waiter = std::make_shared<Waiter>();
    waiter->enter(asio::get_associated_executor(handler));
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    waiter->resume_ = [handler = std::move(handler), work = std::move(work), slot](std::optional<T> value) mutable {
      auto executor = work;
      asio::post(executor, [handler = std::move(handler), work = std::move(work), slot,
                            value = std::move(value)]() mutable {
        slot.clear();
        std::move(handler)(std::move(value));
      });
    };
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
        if (auto waiter = weak.lock()) waiter->cancel();
      });
    }
    return waiter;
  }

  // Resumes the coroutine with `value`; false when it was resumed already.
  bool resume(T value) { return finish(std::optional<T>(std::move(value))); }
  // Resumes it with nothing: the wait ended without a value.
  bool abandon() { return finish(std::nullopt); }
  bool done() {
    std::lock_guard lock(mutex_);
    return !resume_;
  }
  // What a cancellation does instead of abandoning the wait. Set it on the waiter's executor, before
  // anything can cancel it.
  void on_cancel(std::move_only_function<void()> hook) { cancel_hook_ = std::move(hook); }

 private:
  void cancel() {
    if (cancel_hook_) cancel_hook_();
    else abandon();
  }

  bool finish(std::optional<T> value) {
    std::move_only_function<void(std::optional<T>)> resume;
    {
      std::lock_guard lock(mutex_);
      resume = std::exchange(resume_, nullptr);
    }
    if (!resume) return false;
    leave();
    resume(std::move(value));
    return true;
  }

  void drop() override {
    std::move_only_function<void(std::optional<T>)> resume;
    {
      std::lock_guard lock(mutex_);
      resume = std::exchange(resume_, nullptr);
    }
    // `resume` goes here, outside the lock, and the coroutine it held with it.
  }

  std::mutex mutex_;
  std::move_only_function<void(std::optional<T>)> resume_;
  std::move_only_function<void()> cancel_hook_;
};

// Suspends the calling coroutine and hands its Waiter to `enlist`, which keeps it where the value
// will come from (or resumes it at once). The coroutine gets the value, or nothing when the wait was
// abandoned or cancelled.
template <class T, class Enlist>
Task<std::optional<T>> suspend(Enlist enlist) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<T>)>(
      [](auto handler, Enlist enlist) { enlist(Waiter<T>::make(std::move(handler))); }, asio::use_awaitable,
      std::move(enlist));
}

// For waits kept in a list until a waker resumes them; called with `lock` held on the list's mutex.
// Resumes `waiter` at once (after unlocking) when `ready`, else adds it to `waiters`, first dropping
// the entries of waits that were cancelled.
template <class List>
void enlist_waiter(std::unique_lock<std::mutex> lock, bool ready, List& waiters,
                   std::shared_ptr<Waiter<std::monostate>> waiter) {
  if (ready) {
    lock.unlock();
    waiter->resume({});
    return;
  }
  std::erase_if(waiters, [](const auto& w) { return w->done(); });
  waiters.push_back(std::move(waiter));
}

// The exception that unwinds a cancelled task.
[[noreturn]] void throw_cancelled();

}  // namespace detail
}  // namespace tarnik::core::async
