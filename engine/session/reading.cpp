// Starting and stopping a reading, and its progress messages.
#include "engine/session/reading.hpp"

#include <cmath>
#include <ctime>
#include <limits>

#include "engine/core/async/spawn.hpp"
#include "engine/device/reading/keep_list.hpp"
#include "engine/session/closing.hpp"
#include "engine/session/reading_task.hpp"

namespace tarnik::session {

namespace {

// Runs the life of one reading as the page sees it. begin_reading closes what went before,
// registers a new id and channel in the shared slot and spawns the reading task; forward_progress
// then turns device events into messages. The slot's reading_id decides who may speak:
// send_progress and finish_reading compare it under the reading lock and drop what belongs to an
// older reading. The channel is copied out under that lock and called after its release.
void send_to(const std::optional<ProgressSink>& sink, ReadProgress message) {
  // Three things can be absent: the optional, the pointer in it, and the function it points to;
  // calling an empty std::function would throw.
  if (sink && *sink && **sink) (**sink)(std::move(message));
}

ReadProgress disk_full() {
  ReadProgress message;
  message.phase = ReadPhase::Error;
  message.code = "disk-full";
  return message;
}

// A non-finite percent from the phone counts as 0 (+inf as 100); the rest is held to 0..100.
double clamp_percent(double percent) {
  // NaN compares false with both bounds below, so without this test it would pass through
  // unchanged.
  if (std::isnan(percent)) return 0.0;
  if (percent < 0.0) return 0.0;
  if (percent > 100.0) return 100.0;
  return percent;
}

}  // namespace

void send_progress(SessionShared& shared, std::uint64_t id, ReadProgress message) {
  std::optional<ProgressSink> sink;
  {
    auto slot = shared.reading.lock();
    if (slot->reading_id != id) return;
    // Kept for progress_snapshot, which reuses its byte counts and found items in a later message
    // of another phase.
    if (message.phase == ReadPhase::Reading) slot->last_progress = message;
    sink = slot->channel;
  }
  send_to(sink, std::move(message));
}

void finish_reading(SessionShared& shared, std::uint64_t id, std::optional<ReadProgress> message) {
  std::optional<ProgressSink> sink;
  // Declared outside the locked block, so the old state is destroyed after the lock is released.
  CopyState dropped;
  {
    auto slot = shared.reading.lock();
    if (slot->reading_id != id) return;
    // Only the state goes back to Idle; the id, the channel and the task handle stay in the slot.
    dropped = std::exchange(slot->state, CopyState{});
    sink = slot->channel;
  }
  if (message) send_to(sink, std::move(*message));
}

ReadProgress progress_snapshot(SessionShared& shared, std::uint64_t id, ReadPhase phase) {
  ReadProgress message;
  {
    auto slot = shared.reading.lock();
    if (slot->reading_id == id && slot->last_progress) message = *slot->last_progress;
  }
  message.phase = phase;
  message.percent = 100.0;
  message.eta_minutes = 0;
  return message;
}

// A key that is neither "index" nor "contacts" gets the messages label, so a new kind needs its
// own line here.
std::string_view keep_item_label(std::string_view key) {
  if (key == "index") return "The backup's own index files";
  if (key == "contacts") return "Contacts, for names";
  return "Messages: iMessage, SMS and RCS";
}

ReadProgress reading_message(const device::Snapshot& snapshot, std::optional<std::uint32_t> first_minutes) {
  ReadProgress message;
  message.phase = ReadPhase::Reading;
  for (const auto& arrived : snapshot.arrived) {
    const std::string key(device::keep_kind_name(arrived.kind));
    // One item per kind, in order of first arrival: message copies of 5 and 7 bytes become one
    // item of 12.
    auto item = std::find_if(message.found.begin(), message.found.end(), [&](const FoundItem& f) { return f.key == key; });
    if (item == message.found.end())
      item = message.found.insert(message.found.end(), FoundItem{key, std::string(keep_item_label(key)), 0});
    item->bytes += arrived.size;
  }
  message.percent = clamp_percent(snapshot.percent);
  message.received_bytes = snapshot.received;
  message.kept_bytes = snapshot.kept;
  std::uint32_t minutes = 1;
  // The snapshot's own estimate wins; else the first estimate is scaled by what is left, and with
  // neither the answer is 1.
  if (snapshot.minutes) {
    minutes = *snapshot.minutes;
  } else if (first_minutes) {
    // At 95 % with a first estimate of 10 this is ceil(0.5) = 1. It uses the clamped percent, so
    // -1 gives 10 and not 11.
    const double left = std::ceil((100.0 - message.percent) * static_cast<double>(*first_minutes) / 100.0);
    minutes = static_cast<std::uint32_t>(std::clamp(left, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
  }
  // A running reading shows at least one minute, even at 100 %; the 0 comes from
  // progress_snapshot.
  message.eta_minutes = minutes == 0 ? 1 : minutes;
  return message;
}

// Gives the same minutes as preflight_of for known used bytes, but does not fall back to the
// capacity.
std::optional<std::uint32_t> first_estimate(std::optional<std::uint64_t> used_bytes) {
  if (!used_bytes) return std::nullopt;
  const std::uint64_t seconds =
      *used_bytes / kReadingBytesPerSecond + (*used_bytes % kReadingBytesPerSecond != 0 ? 1 : 0);
  // The floor of 1 matters for 0 bytes; 33,000,001 bytes already take 2 s, which round up to one
  // minute.
  const std::uint64_t minutes = std::max<std::uint64_t>(1, seconds / 60 + (seconds % 60 != 0 ? 1 : 0));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(minutes, std::numeric_limits<std::uint32_t>::max()));
}

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

Task<void> forward_progress(device::ProgressReceiver events, std::optional<std::uint32_t> first_minutes,
                            std::shared_ptr<SessionShared> shared, std::uint64_t id) {
  while (auto event = co_await events.receive()) {
    if (std::holds_alternative<device::WaitPasscode>(*event)) {
      ReadProgress message;
      message.phase = ReadPhase::WaitPasscode;
      message.waiting_since = utc_now_text();
      send_progress(*shared, id, std::move(message));
    } else if (const auto* snapshot = std::get_if<device::Snapshot>(&*event)) {
      send_progress(*shared, id, reading_message(*snapshot, first_minutes));
    }
  }
}

TARNIK_ASIO_FRAMES_BEGIN
Task<Expected<void, SessionError>> begin_reading(std::shared_ptr<SessionShared> shared, StartOptions options,
                                                 ProgressSink sink) {
  // Checked before anything is closed, so a start without a phone leaves the current reading
  // alone.
  auto facts = connected_facts(*shared);
  if (!facts) {
    core::wipe(options.password.data(), options.password.size());
    co_return unexpected(SessionError::no_iphone());
  }
  co_await close_current(shared, device::StopReason::Stop);

  // The password moves into a SecureString and the plain copy is wiped before anything else can
  // return.
  std::optional<core::SecureString> password;
  if (!options.password.empty()) password.emplace(options.password);
  core::wipe(options.password.data(), options.password.size());
  options.password.clear();

  auto stop = std::make_shared<device::StopSignal>();
  std::uint64_t id = 0;
  CopyState replaced;
  {
    auto slot = shared->reading.lock();
    // From here on messages of earlier readings fail the id check and are dropped.
    id = ++slot->reading_id;
    slot->channel = std::move(sink);
    slot->last_progress.reset();
    replaced = std::exchange(slot->state, CopyState{CopyState::Reading{stop}});
    // Another start registered in between: what it began is stopped, never left running unseen.
    if (auto* other = replaced.get<CopyState::Reading>()) other->stop->request(device::StopReason::Stop);
    if (auto* other = replaced.get<CopyState::CheckingPassword>()) other->cancel->store(true);
  }
  send_progress(*shared, id, ReadProgress{});

  // Measured after the registration, so the failure reaches the page through the new channel while
  // the command itself succeeds.
  auto free_bytes = shared->free_space(shared->work_area);
  if (!free_bytes || *free_bytes < kNeedBytes) {
    finish_reading(*shared, id, disk_full());
    co_return Expected<void, SessionError>();
  }

  ReadingJob job{std::move(*facts), std::move(password),
                 ReadOptions{.expected = std::nullopt, .contacts = options.contacts,
                             .early_stop = shared->config.early_stop, .apple_encrypted = std::nullopt},
                 shared, stop, id};
  // The task is started and its handle stored in one hold of the reading lock, and only while this
  // reading is current: a stop or a newer start always finds the handle to wait for. A handle of
  // another reading still in the slot is waited for first, never displaced.
  while (true) {
    std::optional<core::async::TaskHandle<void>> other;
    {
      auto slot = shared->reading.lock();
      if (slot->reading_id != id) co_return Expected<void, SessionError>();  // replaced: not started
      if (!slot->task) {
        slot->task = core::async::spawn(shared->runtime, reading_task(std::move(job)));
        co_return Expected<void, SessionError>();
      }
      // Taken out so the join runs without the lock; the loop then checks the id again, as a newer
      // start may have come meanwhile.
      other = std::exchange(slot->task, std::nullopt);
    }
    (void)co_await other->join();
  }
}
TARNIK_ASIO_FRAMES_END

Task<Expected<void, SessionError>> stop_current(std::shared_ptr<SessionShared> shared) {
  co_await close_current(std::move(shared), device::StopReason::Stop);
  co_return Expected<void, SessionError>();
}

}  // namespace tarnik::session
