// What the device watch shares with the Session: the state the page is shown (DeviceState), the
// record the watch task keeps under the watch lock (WatchState), and the part of the Session's shared
// state the watch task uses (WatchShared).
//
// The watch lock is held only for short reads and writes, never across a wait. Subscribers are
// channels of DeviceState; a send to a page that went away fails, is ignored, and leaves the
// subscriber in the list.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async/channel.hpp"
#include "engine/core/async/notification.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/guarded.hpp"
#include "engine/device/watch/device_facts.hpp"
#include "engine/device/watch/engine_config.hpp"

namespace tarnik::device {

enum class DeviceStateKind : std::uint8_t {
  NoService,
  Waiting,
  Several,
  TrustAsked,
  Connected,
  NotAnswering,
  TrustDenied,
};

// "no-service", "waiting", "several", "trust-asked", "connected", "not-answering", "trust-denied".
std::string_view state_word(DeviceStateKind kind);

// The phone as the page is shown it. Every field but `state` is absent unless its state sets it.
struct DeviceState {
  DeviceStateKind state = DeviceStateKind::Waiting;
  std::optional<std::uint64_t> count;     // several
  std::optional<std::string> model;       // connected
  std::optional<std::string> ios;         // connected, when the iOS version is known
  std::optional<std::uint64_t> used_gb;   // connected
  std::optional<bool> trusted_before;     // connected
  std::optional<bool> trust_made_by_app;  // connected: the trust is one this application made
  std::optional<std::string> owner_name;  // connected (may be empty)
  std::optional<std::uint64_t> since;     // not-answering: milliseconds since 1970-01-01 UTC
  std::optional<bool> listed;             // waiting, for a locked phone on the cable
};

// Field by field; texts by their bytes (same_text).
bool same_state(const DeviceState& a, const DeviceState& b);

using DeviceSubscriber = core::async::Sender<DeviceState>;

struct WatchState {
  DeviceState current_state;              // the last published state; waiting at first
  std::optional<DeviceFacts> facts;       // the connected phone's
  std::optional<DeviceFacts> last_facts;  // the last connected phone's
  std::vector<DeviceSubscriber> subscribers;
  std::uint64_t change_serial = 0;  // rises whenever `facts` is cleared or new facts are stored
  bool watcher_started = false;
  bool wanted = false;             // the page has asked for the device; never cleared
  bool first_state_known = false;  // a wanted pass has finished
};

// The host id of a trust this application made with the phone of a UDID, as the Session knows it
// from the open copy or the kept copy; none when it knows of none.
using MadeTrustHook = std::function<std::optional<std::string>(const std::string& udid)>;

// What the watch task shares with the Session, which holds it as the base of its own shared state.
struct WatchShared {
  explicit WatchShared(EngineConfig config) : config(std::move(config)) {}

  const EngineConfig config;
  core::Guarded<WatchState> watch;
  core::async::Notification wake;  // ends the watch task's pause between passes
  // Set once before the watch task starts, and called by it with no lock held; empty: none known.
  MadeTrustHook made_trust_host_id;
  std::atomic<bool> closing{false};
};

// Called by the Session's device status and subscription steps: the first call marks the device
// wanted and wakes the watch task; the watch task is started on `runtime` once.
void ensure_watcher(const std::shared_ptr<WatchShared>& shared, const core::async::Executor& runtime);

// The facts' model name, or "iPhone".
std::string model_or_iphone(const DeviceFacts& facts);
// Two absent texts are equal; two present ones when their bytes are.
bool same_text(const std::optional<std::string>& a, const std::optional<std::string>& b);
std::vector<DeviceSubscriber> clone_subscribers(const std::vector<DeviceSubscriber>& subscribers);
DeviceFacts clone_device_facts(const DeviceFacts& facts);

}  // namespace tarnik::device
