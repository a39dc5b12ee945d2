/*
 * Supports the watch loop with the helpers for its shared state, and starts it. publish_state
 * relies on same_state to leave out repeats and on the clone functions to copy facts and
 * subscribers under the lock. ensure_watcher is the way in: it sets `wanted`, which the loop reads
 * at each pass.
 */
#include "engine/device/watch/watch_state.hpp"

#include "engine/core/async/spawn.hpp"
#include "engine/device/watch/watch_loop.hpp"

namespace tarnik::device {

std::string_view state_word(DeviceStateKind kind) {
  switch (kind) {
    case DeviceStateKind::NoService:
      return "no-service";
    case DeviceStateKind::Waiting:
      return "waiting";
    case DeviceStateKind::Several:
      return "several";
    case DeviceStateKind::TrustAsked:
      return "trust-asked";
    case DeviceStateKind::Connected:
      return "connected";
    case DeviceStateKind::NotAnswering:
      return "not-answering";
    case DeviceStateKind::TrustDenied:
      return "trust-denied";
  }
  // Reached only by a value outside the enumerators.
  return "waiting";
}

bool same_state(const DeviceState& a, const DeviceState& b) {
  // A field added to DeviceState must be compared here too, or a change in it alone would not be
  // sent.
  return a.state == b.state && a.count == b.count && same_text(a.model, b.model) && same_text(a.ios, b.ios) &&
         a.used_gb == b.used_gb && a.trusted_before == b.trusted_before && a.trust_made_by_app == b.trust_made_by_app &&
         same_text(a.owner_name, b.owner_name) && a.since == b.since && a.listed == b.listed;
}

void ensure_watcher(const std::shared_ptr<WatchShared>& shared, const core::async::Executor& runtime) {
  // One lock covers both tests, so simultaneous first calls still start one task.
  auto watch = shared->watch.lock();
  if (!watch->wanted) {
    watch->wanted = true;
    shared->wake.notify();
  }
  if (!watch->watcher_started) {
    watch->watcher_started = true;
    core::async::spawn(runtime, watch_devices(shared, runtime));
  }
}

std::string model_or_iphone(const DeviceFacts& facts) { return facts.phone.model_name.value_or("iPhone"); }

bool same_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

std::vector<DeviceSubscriber> clone_subscribers(const std::vector<DeviceSubscriber>& subscribers) {
  return subscribers;
}

DeviceFacts clone_device_facts(const DeviceFacts& facts) { return DeviceFacts(facts); }

}  // namespace tarnik::device
