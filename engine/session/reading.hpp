// Reading a phone: starting and stopping a reading, and its progress messages. The reading task that
// runs the phone's backup is in reading_task.hpp, the estimate before it in preflight.hpp, and
// opening the finished copy with its backup password in password.hpp.
//
// Every message of a reading carries the reading's id and reaches the page only while that id is
// current. While a reading runs its forwarder is its only sender; the reading task sends only after
// the forwarder has ended, so the page sees: the first waitPasscode, the forwarder's messages in the
// order of the events, then one final message or none.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/device/reading/reading_progress.hpp"
#include "engine/session/read_progress.hpp"
#include "engine/session/session.hpp"
#include "engine/session/session_error.hpp"

namespace tarnik::session {

// The free space a reading needs in the work area.
inline constexpr std::uint64_t kNeedBytes = 3'000'000'000;
// The rate a phone is taken to give its backup at, for the estimates of a reading's time.
inline constexpr std::uint64_t kReadingBytesPerSecond = 33'000'000;

// What the page asks for when it starts a reading; an empty password means none.
struct StartOptions {
  bool contacts = false;
  std::string password;
};

// The settings of one reading.
struct ReadOptions {
  std::optional<std::chrono::seconds> expected;  // filled in by the run
  bool contacts = false;
  bool early_stop = false;
  std::optional<bool> apple_encrypted;           // filled in by the run from the facts
};

// ---- Progress ----

// Sends `message` when `id` is current; a `reading` message is also kept as the last progress.
void send_progress(SessionShared& shared, std::uint64_t id, ReadProgress message);
// Ends the reading when `id` is current (the slot becomes Idle, nothing on disk is touched) and
// sends `message`, if any.
void finish_reading(SessionShared& shared, std::uint64_t id, std::optional<ReadProgress> message);
// The last `reading` message of the current reading (or an empty one) with `phase`, 100 % and 0
// minutes.
ReadProgress progress_snapshot(SessionShared& shared, std::uint64_t id, ReadPhase phase);

// The label of a kept item's key ("index", "contacts", "messages").
std::string_view keep_item_label(std::string_view key);
// The `reading` message of one snapshot, with the first estimate of minutes `first_minutes`.
ReadProgress reading_message(const device::Snapshot& snapshot, std::optional<std::uint32_t> first_minutes);
// The first estimate of minutes: ⌈⌈used / 33,000,000⌉ / 60⌉, at least 1; none when unknown.
std::optional<std::uint32_t> first_estimate(std::optional<std::uint64_t> used_bytes);
// The current UTC time as "2026-11-21T10:41:07Z".
std::string utc_now_text();

// Turns the reading's events into messages until the channel is closed and empty.
Task<void> forward_progress(device::ProgressReceiver events, std::optional<std::uint32_t> first_minutes,
                            std::shared_ptr<SessionShared> shared, std::uint64_t id);

// ---- Start and stop ----

// Closes what the slot holds, registers a new reading and sends waitPasscode; with less than
// kNeedBytes free (or free space that cannot be measured) ends it at once with error "disk-full",
// else starts its reading task. NoIphone, changing nothing, when no phone is connected.
Task<Expected<void, SessionError>> begin_reading(std::shared_ptr<SessionShared> shared, StartOptions options,
                                                 ProgressSink sink);
// Closes what the slot holds; sends nothing. Never fails.
Task<Expected<void, SessionError>> stop_current(std::shared_ptr<SessionShared> shared);

}  // namespace tarnik::session
