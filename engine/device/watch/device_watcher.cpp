/*
 * Follows the phones listed by usbmuxd and turns each pass into one WatchOutcome. watch_pass keeps
 * at most one attempt, for a single attached phone. Without one, without_attempt reads the phone's
 * facts with a known record or starts pairing; after that phase_step moves the attempt on from
 * pass to pass. Long work runs in spawned tasks whose handles live in the attempt, so a pass waits
 * for limited times and picks up results later. The members change across co_awaits without a
 * lock, so passes must not overlap.
 */
#include "engine/device/watch/device_watcher.hpp"

#include <fmt/format.h>

#include "engine/device-link/usbmuxd.hpp"
#include "engine/device/watch/pairing_task.hpp"
#include "engine/device/watch/watch_state.hpp"

namespace tarnik::device {

namespace {

// A TCP address wins over a socket path; with neither configured, the standard usbmuxd socket is
// used.
link::UsbmuxdEndpoint endpoint_of(const EngineConfig& config) {
  if (config.usbmuxd_address) return {link::UsbmuxdEndpoint::TcpSocket{*config.usbmuxd_address}};
  return {link::UsbmuxdEndpoint::UnixSocket{config.usbmuxd_socket.value_or(link::kUsbmuxdSocketPath)}};
}

WatchOutcome outcome(auto variant) { return WatchOutcome{std::move(variant)}; }

}  // namespace

DeviceWatcher::DeviceWatcher(const EngineConfig& config, core::async::Executor runtime, WatchTimings timings,
                             std::shared_ptr<const WatchClock> clock)
    : DeviceWatcher(std::make_shared<UsbmuxBackend>(endpoint_of(config)), std::move(runtime), timings,
                    std::move(clock)) {}

DeviceWatcher::DeviceWatcher(SharedBackend backend, core::async::Executor runtime, WatchTimings timings,
                             std::shared_ptr<const WatchClock> clock)
    : timings_(timings), backend_(std::move(backend)), runtime_(std::move(runtime)), clock_(std::move(clock)) {}

DeviceWatcher::~DeviceWatcher() { forget_attempt(); }

std::string_view DeviceWatcher::attempt_phase() const {
  if (!attempt_) return "none";
  // Indexed by the variant's index, so the names must follow the order of the alternatives in
  // AttemptPhase. An alternative added without a name would read past the end.
  static constexpr std::string_view kNames[] = {"Pairing", "DeniedTrust", "Known", "FactsReading"};
  return kNames[attempt_->phase.index()];
}

// Aborts the running tasks before dropping their handles; a pairing may have two, its own and a
// facts read. first_seen_ and pair_records_ are kept on purpose, so a phone that is plugged in
// again can still use its cached record.
void DeviceWatcher::forget_attempt() {
  if (attempt_) {
    if (auto* pairing = std::get_if<Pairing>(&attempt_->phase)) {
      pairing->task.abort();
      if (pairing->facts_read) pairing->facts_read->task.abort();
    } else if (auto* reading = std::get_if<FactsReading>(&attempt_->phase)) {
      reading->read.task.abort();
    }
    attempt_.reset();
  }
  not_answering_.reset();
  retry_at_.reset();
}

// Keeps the first moment for the same phone: passes at 12:00:00 and 12:00:05 both report a wait
// since 12:00:00. Another udid starts afresh.
void DeviceWatcher::start_waiting(const std::string& udid) {
  if (!not_answering_ || not_answering_->udid != udid) not_answering_ = Waiting{udid, clock_->wall_now()};
}

WatchOutcome DeviceWatcher::note_not_answering(const std::string& udid) {
  start_waiting(udid);
  return outcome(WatchOutcome::NotAnswering{not_answering_->since});
}

// Also ends any wait, since the next answer is the user's to give. The refused host id, if there
// is one, tells pairing_under_way which stored record not to try again.
void DeviceWatcher::spawn_pairing(const ListedDevice& device, std::optional<std::string> refused_host_id) {
  not_answering_.reset();
  retry_at_.reset();
  // Shared between the pairing task, which runs on the executor, and the attempt, which phase_step
  // reads; hence the atomic.
  auto locked = std::make_shared<std::atomic<bool>>(false);
  auto task = core::async::spawn(runtime_,
                                 pairing_task(device, backend_, timings_.pairing_delay, timings_.pairing_step, locked));
  attempt_ = DeviceAttempt{device, Pairing{std::move(refused_host_id), std::nullopt, std::nullopt, task, locked}};
}

core::async::TaskHandle<FactsResult> DeviceWatcher::spawn_facts_read(const ListedDevice& device,
                                                                     const link::PairingFile& record,
                                                                     bool trusted_before, bool record_stored) {
  return core::async::spawn(
      runtime_, read_facts_task(backend_, device, link::clone_pairing_file(record), trusted_before, record_stored));
}

// The result has three layers. The outer one is empty when the time limit ran out, the middle one
// holds the backend's error, and the inner one is empty when there is simply no record for the
// phone.
Task<std::optional<Expected<std::optional<link::PairingFile>, DeviceError>>> DeviceWatcher::read_record(
    const std::string& udid) {
  auto reading = core::async::with_time_limit(timings_.record_limit, backend_->read_pair_record(udid));
  co_return co_await std::move(reading);
}

// Notes which record each attached phone had before this program paired with it; without_attempt
// compares against it to set trusted_before. A phone without a record is noted too, as none, and
// entries already made are not replaced.
Task<void> DeviceWatcher::record_first_seen() {
  auto listing = core::async::with_time_limit(timings_.list_limit, backend_->list_devices());
  auto listed = co_await std::move(listing);
  if (!listed || !*listed) co_return;
  for (const ListedDevice& device : **listed) {
    if (first_seen_.contains(device.udid)) continue;
    auto record = co_await read_record(device.udid);
    if (!record || !*record) continue;  // tried again next pass
    std::optional<std::string> host_id;
    if (**record) host_id = (**record)->host_id;
    first_seen_.emplace(device.udid, std::move(host_id));
  }
}

Task<WatchOutcome> DeviceWatcher::watch_pass() {
  auto listing = core::async::with_time_limit(timings_.list_limit, backend_->list_devices());
  auto listed = co_await std::move(listing);
  // A listing that timed out says nothing about the phones, so the attempt and the failure count
  // stay as they are.
  if (!listed) co_return outcome(WatchOutcome::Unchanged{});
  if (!*listed) {
    if (listed->error().kind() == DeviceError::Kind::Other) co_return outcome(WatchOutcome::Unchanged{});
    // Counting stops at 255, so a long outage can't overflow. Two failures leave the attempt alone
    // and the third drops it; a listing that succeeds in between starts the count again.
    if (service_failures_ < 255) ++service_failures_;
    if (service_failures_ >= 3) forget_attempt();
    co_return outcome(WatchOutcome::NoService{});
  }
  service_failures_ = 0;
  const std::vector<ListedDevice>& devices = **listed;
  if (devices.empty()) {
    forget_attempt();
    co_return outcome(WatchOutcome::NoPhone{});
  }
  if (devices.size() > 1) {
    forget_attempt();
    co_return outcome(WatchOutcome::Several{devices.size()});
  }
  const ListedDevice device = devices.front();

  // From here on an existing attempt belongs to this very device, which the steps below rely on.
  if (attempt_ && attempt_->device != device) forget_attempt();

  if (attempt_) {
    if (auto* reading = std::get_if<FactsReading>(&attempt_->phase)) {
      if (!reading->read.task.is_finished()) co_return note_not_answering(device.udid);
      // Moved out before the reset, because the pointer leads into attempt_. finish_facts_read
      // then sets the new phase itself.
      FactsRead read = std::move(reading->read);
      attempt_.reset();
      auto result = co_await read.task.join();
      // No outcome means the phone refused the record and pairing has been started, so control
      // falls through to phase_step.
      if (auto finished = finish_facts_read(device, read.host_id, std::move(result))) co_return std::move(*finished);
    }
  } else if (auto decided = co_await without_attempt(device)) {
    co_return std::move(*decided);
  }
  co_return co_await phase_step(device);
}

// Returns an outcome, or none once pairing has been spawned, which leaves the answer to phase_step
// in the same pass.
Task<std::optional<WatchOutcome>> DeviceWatcher::without_attempt(const ListedDevice& device) {
  // After a failed read the phone is left alone until the delay has passed, and it still counts as
  // not answering.
  if (retry_at_ && clock_->steady_now() < *retry_at_) co_return note_not_answering(device.udid);

  std::optional<link::PairingFile> cached;
  if (auto found = pair_records_.find(device.udid); found != pair_records_.end())
    cached = link::clone_pairing_file(found->second);

  auto read = co_await read_record(device.udid);
  if (!read) co_return outcome(WatchOutcome::Unchanged{});
  if (!*read) {
    if (read->error().kind() == DeviceError::Kind::ServiceMissing) co_return outcome(WatchOutcome::NoService{});
    co_return outcome(WatchOutcome::Unchanged{});
  }
  std::optional<link::PairingFile>& record = **read;
  if (!first_seen_.contains(device.udid))
    first_seen_.emplace(device.udid, record ? std::optional(record->host_id) : std::nullopt);

  if (record) {
    // Trusted before this run: the record usbmuxd held at first sight, and none made since.
    const auto& seen = first_seen_.at(device.udid);
    // First seen with host id A and still A, with nothing cached, gives true. A changed to B, or
    // no record at first sight, gives false, and so does a record cached during this run.
    bool trusted_before = !cached && seen && *seen == record->host_id;
    co_return co_await await_facts_read(device, *record, trusted_before, true);
  }
  // The record exists only in the cache, so it is reported as not stored.
  if (cached) co_return co_await await_facts_read(device, *cached, false, false);
  spawn_pairing(device, std::nullopt);
  co_return std::nullopt;
}

Task<std::optional<WatchOutcome>> DeviceWatcher::await_facts_read(const ListedDevice& device,
                                                                  const link::PairingFile& record, bool trusted_before,
                                                                  bool record_stored) {
  // The wait for a phone begins with its first facts read and lasts through retries.
  start_waiting(device.udid);
  auto task = spawn_facts_read(device, record, trusted_before, record_stored);
  // Running out of time doesn't stop the task. It is parked in the FactsReading phase, and a later
  // watch_pass collects its result.
  bool finished = co_await task.wait(timings_.facts_wait);
  if (!finished) {
    attempt_ = DeviceAttempt{device, FactsReading{FactsRead{record.host_id, task}}};
    co_return note_not_answering(device.udid);
  }
  auto result = co_await task.join();
  co_return finish_facts_read(device, record.host_id, std::move(result));
}

// Success stores a Known phase and gives Connected; a refused record starts pairing and gives
// none. Any other error, or a task that left no result, sets a retry time and gives NotAnswering.
std::optional<WatchOutcome> DeviceWatcher::finish_facts_read(const ListedDevice& device, const std::string& host_id,
                                                             std::optional<FactsResult> result) {
  if (result && *result) {
    not_answering_.reset();
    retry_at_.reset();
    // The clone for the attempt has to be taken before the next line moves the facts into the
    // outcome.
    attempt_ = DeviceAttempt{device, Known{clone_device_facts(**result)}};
    return outcome(WatchOutcome::Connected{std::move(**result)});
  }
  if (result && result->error().kind() == DeviceError::Kind::PairRecordRefused) {
    spawn_pairing(device, host_id);
    return std::nullopt;
  }
  attempt_.reset();
  retry_at_ = clock_->steady_now() + timings_.retry_delay;
  return note_not_answering(device.udid);
}

Task<WatchOutcome> DeviceWatcher::phase_step(const ListedDevice& device) {
  if (!attempt_) co_return outcome(WatchOutcome::Unchanged{});
  AttemptPhase& phase = attempt_->phase;
  // Nothing here leaves this phase: the user is not asked again until forget_attempt clears it,
  // for example when the phone is unplugged.
  if (std::holds_alternative<DeniedTrust>(phase)) co_return outcome(WatchOutcome::TrustDenied{});
  // Repeats the facts already read; the phone is not asked again while it stays connected.
  if (auto* known = std::get_if<Known>(&phase))
    co_return outcome(WatchOutcome::Connected{clone_device_facts(known->facts)});
  if (auto* pairing = std::get_if<Pairing>(&phase)) {
    // Tested before anything else, since pairing_finished takes the whole phase apart and the
    // steps for a running pairing need it intact.
    if (pairing->task.is_finished()) co_return co_await pairing_finished(device);
    bool locked = pairing->locked->load();
    co_return co_await pairing_under_way(device, *pairing, locked);
  }
  co_return note_not_answering(device.udid);  // a facts read under way
}

// Runs while the pairing request is open. The reference leads into attempt_, so it is dead once a
// new attempt is assigned.
Task<WatchOutcome> DeviceWatcher::pairing_under_way(const ListedDevice& device, Pairing& pairing, bool locked) {
  auto waiting_for_answer = [&] {
    return locked ? outcome(WatchOutcome::PhoneLocked{}) : outcome(WatchOutcome::TrustAsked{});
  };

  // The phone may have been paired meanwhile (by the user's answer to an earlier request, or by
  // another program): a record in usbmuxd that the phone has not refused is tried at once.
  bool started_now = false;
  if (!pairing.facts_read && (!pairing.retry_at || clock_->steady_now() >= *pairing.retry_at)) {
    auto read = co_await read_record(device.udid);
    if (read && *read && **read) {
      const link::PairingFile& record = ***read;
      // Without this comparison the record the phone has just refused would be read and refused
      // again on every pass.
      if (!pairing.refused_host_id || record.host_id != *pairing.refused_host_id) {
        start_waiting(device.udid);
        pairing.facts_read = FactsRead{record.host_id, spawn_facts_read(device, record, false, true)};
        started_now = true;
      }
    }
  }

  if (!pairing.facts_read) {
    if (pairing.retry_at && clock_->steady_now() < *pairing.retry_at) co_return note_not_answering(device.udid);
    co_return waiting_for_answer();
  }
  // A read started in this pass gets the full wait. An older one is merely polled, so that later
  // passes don't wait for it again.
  bool finished = started_now ? co_await pairing.facts_read->task.wait(timings_.facts_wait)
                              : pairing.facts_read->task.is_finished();
  if (!finished) co_return note_not_answering(device.udid);

  FactsRead read = std::move(*pairing.facts_read);
  pairing.facts_read.reset();
  auto result = co_await read.task.join();
  if (result && *result) {
    // The stored record works, so the open request is no longer needed. It is aborted while its
    // handle is still in reach; assigning attempt_ below destroys it.
    pairing.task.abort();
    not_answering_.reset();
    retry_at_.reset();
    DeviceFacts& facts = **result;
    pair_records_.insert_or_assign(device.udid, link::clone_pairing_file(facts.pairing));
    attempt_ = DeviceAttempt{device, Known{clone_device_facts(facts)}};
    co_return outcome(WatchOutcome::Connected{std::move(facts)});
  }
  if (result && result->error().kind() == DeviceError::Kind::PairRecordRefused) {
    // The pairing request itself goes on, so the phone is again waiting for the user and not
    // failing to answer.
    pairing.refused_host_id = read.host_id;
    pairing.retry_at.reset();
    not_answering_.reset();
    co_return waiting_for_answer();
  }
  // Kept in the pairing phase and apart from retry_at_, which without_attempt consults when there
  // is no attempt.
  pairing.retry_at = clock_->steady_now() + timings_.retry_delay;
  co_return note_not_answering(device.udid);
}

// Requires an attempt in the Pairing phase. The phase is moved out first, because each way on from
// here sets a new attempt or leaves none.
Task<WatchOutcome> DeviceWatcher::pairing_finished(const ListedDevice& device) {
  Pairing pairing = std::get<Pairing>(std::move(attempt_->phase));
  attempt_.reset();
  auto result = co_await pairing.task.join();
  if (result && *result) {
    link::PairingFile& record = **result;
    pair_records_.insert_or_assign(device.udid, link::clone_pairing_file(record));
    // A record usbmuxd would not keep is still used now, and later from the cache.
    auto saving = core::async::with_time_limit(timings_.record_limit, backend_->save_pair_record(device.udid, record));
    auto saved = co_await std::move(saving);
    // A save that timed out and one that failed both count as not stored.
    bool stored = saved && *saved;
    auto finished = co_await await_facts_read(device, record, false, stored);
    // No outcome means that the phone refused even the new record and that a new pairing has been
    // spawned, so the user is being asked again.
    if (finished) co_return std::move(*finished);
    co_return outcome(WatchOutcome::TrustAsked{});
  }
  if (result && result->error().kind() == DeviceError::Kind::Denied) {
    attempt_ = DeviceAttempt{device, DeniedTrust{}};
    co_return outcome(WatchOutcome::TrustDenied{});
  }
  co_return outcome(WatchOutcome::Unchanged{});  // pairing starts again on the next pass
}

// The name "iPhone" and 5 seconds give "iPhone didn't answer within 5 s".
std::string not_answering_text(std::string_view name, std::uint64_t seconds) {
  return fmt::format("{} didn't answer within {} s", name, seconds);
}

}  // namespace tarnik::device
