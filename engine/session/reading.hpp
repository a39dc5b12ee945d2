// Reading a phone: starting and stopping a reading, its progress messages, the estimate before it,
// the reading task that runs the phone's backup into a run folder, and opening the finished copy
// with its backup password.
//
// Every message of a reading carries the reading's id and reaches the page only while that id is
// current. While a reading runs its forwarder is its only sender; the reading task sends only after
// the forwarder has ended, so the page sees: the first waitPasscode, the forwarder's messages in the
// order of the events, then one final message or none.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/backup-crypto/backup.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/secure.hpp"
#include "engine/device/reading/backup_run.hpp"
#include "engine/device/watch/device_facts.hpp"
#include "engine/device/reading/reading_progress.hpp"
#include "engine/device/reading/stop_signal.hpp"
#include "engine/session/read_progress.hpp"
#include "engine/session/session.hpp"
#include "engine/session/session_error.hpp"

namespace tarnik::session {

// The free space a reading needs in the work area.
inline constexpr std::uint64_t kNeedBytes = 3'000'000'000;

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

// ---- Preflight ----

struct KeepItem {
  std::string key;
  std::string label;
  std::uint64_t bytes = 0;
  std::optional<std::string> option;
  bool operator==(const KeepItem&) const = default;
};

struct Preflight {
  std::uint32_t estimate_minutes = 0;
  std::uint32_t estimate_low_minutes = 0;
  std::uint32_t estimate_high_minutes = 0;
  std::uint64_t need_bytes = kNeedBytes;
  std::uint64_t free_bytes = 0;
  bool has_backup_password = false;
  std::uint64_t used_gb = 0;
  std::vector<KeepItem> keep;
  bool operator==(const Preflight&) const = default;
};

inline constexpr char kFreeSpaceUnmeasured[] = "the free space could not be measured";

// The estimate for a phone with these facts and `free_bytes` free.
Preflight preflight_of(const device::PhoneFacts& facts, std::uint64_t free_bytes);
// The rounding the screens show for `minutes`.
std::uint32_t round_minutes(double minutes);
// The step of `preflight`: from the connected phone's facts and the work area's free space.
Task<Expected<Preflight, SessionError>> compute_preflight(std::shared_ptr<SessionShared> shared);

// ---- Opening the copy ----

inline constexpr char kOpeningFailed[] = "opening the copy failed";
inline constexpr char kCopyNotOpened[] = "the copy could not be opened";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What the blocking part gives back: the copy and open_backup's result.
struct Unlocked {
  ReadCopy copy;
  Expected<backup::OpenedBackup, backup::OpenError> result;
};
// The blocking part: open_backup on the copy's kept files. Wipes its copy of the password.
using UnlockFn = std::function<Unlocked(ReadCopy, CancelFlag, std::optional<core::SecureString>, std::uint16_t, bool)>;
Unlocked unlock_backup_blocking(ReadCopy copy, CancelFlag cancel, std::optional<core::SecureString> password,
                                std::uint16_t calling_code, bool contacts);

// Opens `copy` for reading `id` and moves the slot to the result: true when opened, false when not
// (wrong or missing password, cancelled, replaced), or an error text. `report` sends the outcome of a
// wrong or missing password as a message.
Task<Expected<bool, std::string>> open_read_copy(ReadCopy copy, std::shared_ptr<SessionShared> shared,
                                                 std::uint64_t id, std::optional<core::SecureString> password,
                                                 bool report, UnlockFn unlock = unlock_backup_blocking);
// The step of `check_password`: tries `password` (an empty one too) on the copy waiting in Read.
// NotReady when no copy waits.
Task<Expected<bool, SessionError>> retry_password(std::shared_ptr<SessionShared> shared, std::string password,
                                                  UnlockFn unlock = unlock_backup_blocking);

// ---- The reading task ----

// How the backup part of a reading ended.
struct ReadOutcome {
  struct Finished {
    kept::KeptIndex index;
    std::chrono::duration<double> duration{0.0};
  };
  struct Stopped {};
  struct CableOut {};
  struct DiskFull {};
  struct DeviceRefused {
    std::string description;
    std::uint64_t code = 0;
  };
  struct Failed {};
  std::variant<Finished, Stopped, CableOut, DiskFull, DeviceRefused, Failed> value;
};

// What the reading task owns.
struct ReadingJob {
  device::DeviceFacts connected;
  std::optional<core::SecureString> password;
  ReadOptions options;
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<device::StopSignal> stop;
  std::uint64_t id = 0;
};

// The whole reading: key, forwarder, backup, settling. A task that ends by an exception ends its
// reading with error "unknown" while its id is current, and leaves no run folder.
Task<void> reading_task(ReadingJob job);

// Makes "run-" + 16 lowercase hex digits inside `work_area`, skipping names that exist, at most 8
// tries; `draw` gives the 8 random bytes of each name.
using DrawName = std::function<Expected<std::uint64_t, std::string>()>;
Expected<std::filesystem::path, std::string> make_run_folder(const std::filesystem::path& work_area,
                                                            const DrawName& draw);

// The text of a DeviceRefused message.
std::string device_text(std::string_view description, std::uint64_t code);

}  // namespace tarnik::session
