/*
 * Settles each signal under one mutex: notify() gives it to the first waiter that accepts it, or
 * else leaves a permit for the next wait() or try_take().
 */
#include "engine/core/async/notification.hpp"


namespace tarnik::core::async {

void Notification::notify() {
  std::unique_lock lock(state_->mutex);
  while (!state_->waiters.empty()) {
    auto waiter = std::move(state_->waiters.front());
    state_->waiters.pop_front();
    if (waiter->resume({})) return;  // else its wait was cancelled: try the next one
  }
  state_->permit = true;
}

bool Notification::try_take() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->permit, false);
}

Task<void> Notification::wait() {
  auto enlist = [state = state_](std::shared_ptr<Waiter> waiter) {
    std::unique_lock lock(state->mutex);
    bool permit = std::exchange(state->permit, false);
    // The lock is handed over still held, so no notify() runs between the permit check and this
    // call.
    detail::enlist_waiter(std::move(lock), permit, state->waiters, std::move(waiter));
  };
  auto waiting = detail::suspend<std::monostate>(std::move(enlist));
  auto woken = co_await std::move(waiting);
  if (!woken) detail::throw_cancelled();
}

}  // namespace tarnik::core::async
