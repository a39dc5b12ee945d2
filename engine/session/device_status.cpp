/*
 * Answers from the watch state that the watch task fills; a snapshot first ensures that task, then
 * polls for its first round.
 */
#include "engine/session/device_status.hpp"

#include "engine/core/async/time.hpp"

namespace tarnik::session {

Task<Expected<device::DeviceState, SessionError>> device_snapshot(std::shared_ptr<SessionShared> shared) {
  device::ensure_watcher(shared, shared->runtime);
  for (int look = 0; look < kFirstStateLooks; ++look) {
    {
      // The inner scope frees the lock before the sleep, so the watch task can publish meanwhile.
      auto watch = shared->watch.lock();
      if (watch->first_state_known) break;
    }
    co_await core::async::sleep_for(kFirstStateLookPause);
  }
  device::DeviceState state = shared->watch.lock()->current_state;
  co_return state;
}

Task<Expected<void, SessionError>> subscribe_device(std::shared_ptr<SessionShared> shared,
                                                     device::DeviceSubscriber subscriber) {
  // Added before the watcher is ensured, so a round started by that call already finds it.
  shared->watch.lock()->subscribers.push_back(std::move(subscriber));
  device::ensure_watcher(shared, shared->runtime);
  co_return Expected<void, SessionError>();
}

void drop_device_subscribers(SessionShared& shared) { shared.watch.lock()->subscribers.clear(); }

}  // namespace tarnik::session
