// watch_devices: the one task that watches the cable for the application's life. About once a
// second it runs a pass of its DeviceWatcher, turns the outcome into the DeviceState the page is
// shown, keeps the connected phone's facts in the watch state, and sends the state to every
// subscriber when a field of it changed. Whether the connected phone's trust is one this application
// made is asked of the Session's hook at every pass, so that a kept copy opened or forgotten shows
// at the next pass.
//
// Until the page has asked for the device, passes only note which phones were trusted before this
// run (record_first_seen) and publish nothing. Between passes the task waits `watch_interval` or
// until `wake` is signalled; a pass under way is never cut short. It ends at the top of a pass once
// `closing` is set, dropping the watcher and with it the watcher's tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/async/task.hpp"
#include "engine/device/watch/device_watcher.hpp"
#include "engine/device/watch/engine_config.hpp"
#include "engine/device/watch/watch_state.hpp"

namespace tarnik::device {

// A phone that is not answering is shown so only once this much has passed since the wait began.
inline constexpr std::chrono::seconds kNotAnsweringAfter{2};

Task<void> watch_devices(std::shared_ptr<WatchShared> shared, core::async::Executor runtime);
// The same loop over a watcher and a clock of the caller's.
Task<void> watch_devices_with(std::shared_ptr<WatchShared> shared, std::unique_ptr<DeviceWatcher> watcher,
                              std::shared_ptr<const WatchClock> clock);

// The state a pass's outcome shows, or nothing to publish (Unchanged, and a wait shorter than
// kNotAnsweringAfter or from the future). `made_host_id` is the host id of a trust this application
// made with a connected phone, when one is known (trust_made_by_app).
std::optional<DeviceState> state_for_outcome(const WatchOutcome& outcome, WallTime now, InstallerKind installer_kind,
                                             const std::optional<std::string>& made_host_id = std::nullopt);

// The owner's first name in a device name such as "Anna's iPhone": lower-cased, at most 40
// letters or hyphens, before "'s " or "’s " and a name that begins with "iphone" or "phone";
// otherwise the empty text.
std::string owner_name_from(const std::optional<std::string>& device_name);

// Used bytes in whole gigabytes (10^9), halves rounded up; 0 when unknown.
std::uint64_t used_gb(std::optional<std::uint64_t> used_bytes);

// Stores the pass's facts and, when `state` differs from the stored one, stores it and sends it to
// every subscriber in order, with no lock held while sending.
void publish_state(WatchShared& shared, const WatchOutcome& outcome, const std::optional<DeviceState>& state);

}  // namespace tarnik::device
