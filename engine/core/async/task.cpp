#include "engine/core/async/task.hpp"

#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/system_error.hpp>

namespace tarnik::core::async::detail {

// The waits of one context still to be resumed. `closed` once the context has shut down.
struct PendingList {
  std::mutex mutex;
  std::list<std::weak_ptr<PendingWait>> waits;
  bool closed = false;

  // Drops every wait still listed, and lists none from now on.
  void drop_all() {
    std::list<std::weak_ptr<PendingWait>> waits_left;
    {
      std::lock_guard lock(mutex);
      closed = true;
      waits_left.swap(waits);
    }
    // Outside the lock: destroying a coroutine may end other waits of this list.
    for (const auto& listed : waits_left)
      if (auto wait = listed.lock()) wait->drop();
  }
};

namespace {

// The context's service that holds its list and drops the waits left when the context shuts down.
// Services shut down newest first, so this runs before the scheduler and the timers destroy their
// own operations: what a dropped coroutine posts or cancels as it goes is destroyed with them.
class PendingWaits final : public asio::execution_context::service {
 public:
  using key_type = PendingWaits;
  explicit PendingWaits(asio::execution_context& context)
      : asio::execution_context::service(context), list_(std::make_shared<PendingList>()) {}

  const std::shared_ptr<PendingList>& list() const { return list_; }

 private:
  void shutdown() override { list_->drop_all(); }

  std::shared_ptr<PendingList> list_;
};

}  // namespace

void PendingWait::enter(const Executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  std::shared_ptr<PendingList> list = asio::use_service<PendingWaits>(context).list();
  std::lock_guard lock(list->mutex);
  if (list->closed) return;
  place_ = list->waits.insert(list->waits.end(), weak_from_this());
  entered_ = true;
  list_ = std::move(list);
}

void PendingWait::leave() {
  if (!list_) return;
  std::lock_guard lock(list_->mutex);
  if (entered_ && !list_->closed) list_->waits.erase(place_);
  entered_ = false;
}

void throw_cancelled() { throw asio::system_error(asio::error::operation_aborted); }

}  // namespace tarnik::core::async::detail
