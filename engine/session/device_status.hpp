// The phone's state for the page: the state of the moment, and a subscription to every later
// change. Neither talks to the phone; the device watch task does that and keeps the watch state.
#pragma once

#include <chrono>
#include <memory>

#include "engine/core/async/task.hpp"
#include "engine/device/watch/watch_state.hpp"
#include "engine/session/session.hpp"

namespace tarnik::session {

// How long device_snapshot waits for the watch task's first published round: 60 looks, 50 ms apart.
inline constexpr int kFirstStateLooks = 60;
inline constexpr auto kFirstStateLookPause = std::chrono::milliseconds(50);

// Marks the device wanted (waking the watch task once) and answers the published state: at once
// when the watch task has finished a round, else after it does or after about 3 s, when the state
// is still the first `waiting` with no other field. Never fails.
Task<Expected<device::DeviceState, SessionError>> device_snapshot(std::shared_ptr<SessionShared> shared);

// Adds `subscriber` at the end of the subscribers and marks the device wanted. Nothing is sent now:
// the subscriber gets the next state the watch task publishes, and every later one. Never fails.
Task<Expected<void, SessionError>> subscribe_device(std::shared_ptr<SessionShared> shared,
                                                     device::DeviceSubscriber subscriber);

// Lets every subscriber go: the tasks that feed the page from them end. Called once the Session has
// ended, while the runtime of those tasks still runs.
void drop_device_subscribers(SessionShared& shared);

}  // namespace tarnik::session
