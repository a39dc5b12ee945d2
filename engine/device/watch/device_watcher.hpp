// DeviceWatcher: what is on the cable and how far the system has got with it. The watch task calls
// one of its two passes about once a second; each wanted pass turns the listing, the pair record,
// pairing and the facts read into one WatchOutcome. The watcher belongs to that one task and takes
// no lock.
//
// Pairing (pairing_task.hpp) and facts reads (device_facts.hpp) run as tasks of their own on the
// engine runtime. A pass starts them, waits at most `facts_wait` on a facts read it has just
// started, and otherwise only looks whether a task has finished; every usbmuxd call has its time
// limit, so a pass stays short also while the phone shows its trust question or answers slowly.
//
// One attempt is kept for one attachment of one phone (its UDID and usbmuxd device id):
//   none         -> Known         a pair record (usbmuxd's, or one this run made) and its facts
//   none         -> FactsReading  the facts read outlasted facts_wait; later passes look at it
//   none         -> Pairing       no pair record anywhere; the pairing task runs
//   Pairing      -> Known         the new record, or one that appeared in usbmuxd meanwhile, gave facts
//   Pairing      -> DeniedTrust   the user declined; no new pairing while this attachment stays
//   Pairing      -> none          the pairing task ended otherwise (it starts again next pass)
//   any          -> none          no phone, several, another phone, or a third ServiceMissing in a row
// A failed facts read leaves no attempt and no new read for `retry_delay`; a refused pair record
// starts pairing again, and a record with the refused host ID is not tried again while it runs.
// Failures carry texts that the watcher neither shows nor logs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/async/time.hpp"
#include "engine/device/watch/device_backend.hpp"
#include "engine/device/watch/device_facts.hpp"
#include "engine/device/watch/engine_config.hpp"

namespace tarnik::device {

using core::async::Duration;
using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

struct WatchTimings {
  Duration pairing_delay = std::chrono::seconds(3);  // before the pairing task's first request
  Duration pairing_step = std::chrono::seconds(1);   // the pairing task's step
  Duration list_limit = std::chrono::seconds(5);     // on list_devices
  Duration record_limit = std::chrono::seconds(5);   // on read_pair_record and save_pair_record
  Duration retry_delay = std::chrono::seconds(3);    // after a failed facts read
  Duration facts_wait = std::chrono::seconds(1);     // on a facts read a pass has just started
};

// Where the watcher reads the time: the wall clock for when a wait began, the monotonic one for
// retries. Tests put in their own.
class WatchClock {
 public:
  virtual ~WatchClock() = default;
  virtual WallTime wall_now() const { return std::chrono::system_clock::now(); }
  virtual SteadyTime steady_now() const { return std::chrono::steady_clock::now(); }
};

struct WatchOutcome {
  struct Connected {
    DeviceFacts facts;
  };
  struct NoService {};
  struct NoPhone {};
  struct Several {
    std::uint64_t count = 0;
  };
  struct TrustAsked {};
  struct PhoneLocked {};
  struct TrustDenied {};
  struct NotAnswering {
    WallTime since;  // when the wait for the phone began
  };
  struct Unchanged {};  // a call failed or ran out of time: the last state stands

  std::variant<Connected, NoService, NoPhone, Several, TrustAsked, PhoneLocked, TrustDenied, NotAnswering, Unchanged>
      value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

using FactsResult = Expected<DeviceFacts, DeviceError>;
using PairingResult = Expected<link::PairingFile, DeviceError>;

class DeviceWatcher {
 public:
  // The watcher of the engine settings: a UsbmuxBackend at their usbmuxd address, or at the local
  // socket when none is set. Its tasks are spawned on `runtime`.
  DeviceWatcher(const EngineConfig& config, core::async::Executor runtime, WatchTimings timings = {},
                std::shared_ptr<const WatchClock> clock = std::make_shared<WatchClock>());
  DeviceWatcher(SharedBackend backend, core::async::Executor runtime, WatchTimings timings = {},
                std::shared_ptr<const WatchClock> clock = std::make_shared<WatchClock>());
  // Forgets the attempt: its tasks are aborted.
  ~DeviceWatcher();
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

  // While the page has not asked for the device: notes, for each phone seen for the first time,
  // the host ID of the pair record usbmuxd holds for it (or that it holds none).
  Task<void> record_first_seen();
  // The wanted pass.
  Task<WatchOutcome> watch_pass();

  const std::shared_ptr<const DeviceBackend>& backend() const { return backend_; }

  // Where the attempt stands, for tests and logs: "none", "Pairing", "DeniedTrust", "Known" or
  // "FactsReading".
  std::string_view attempt_phase() const;
  const std::map<std::string, std::optional<std::string>>& first_seen() const { return first_seen_; }

 private:
  struct FactsRead {
    std::string host_id;  // of the record the read uses
    core::async::TaskHandle<FactsResult> task;
  };
  struct Pairing {
    std::optional<std::string> refused_host_id;
    std::optional<FactsRead> facts_read;
    std::optional<SteadyTime> retry_at;
    core::async::TaskHandle<PairingResult> task;
    std::shared_ptr<std::atomic<bool>> locked;
  };
  struct DeniedTrust {};
  struct Known {
    DeviceFacts facts;
  };
  struct FactsReading {
    FactsRead read;
  };
  using AttemptPhase = std::variant<Pairing, DeniedTrust, Known, FactsReading>;
  struct DeviceAttempt {
    ListedDevice device;
    AttemptPhase phase;
  };
  struct Waiting {
    std::string udid;
    WallTime since;
  };

  void forget_attempt();
  WatchOutcome note_not_answering(const std::string& udid);
  void spawn_pairing(const ListedDevice& device, std::optional<std::string> refused_host_id);
  core::async::TaskHandle<FactsResult> spawn_facts_read(const ListedDevice& device, const link::PairingFile& record,
                                                        bool trusted_before, bool record_stored);
  void start_waiting(const std::string& udid);
  // Nothing means: go on with the attempt's phase.
  Task<std::optional<WatchOutcome>> await_facts_read(const ListedDevice& device, const link::PairingFile& record,
                                                     bool trusted_before, bool record_stored);
  std::optional<WatchOutcome> finish_facts_read(const ListedDevice& device, const std::string& host_id,
                                                std::optional<FactsResult> result);
  Task<std::optional<WatchOutcome>> without_attempt(const ListedDevice& device);
  Task<WatchOutcome> phase_step(const ListedDevice& device);
  Task<WatchOutcome> pairing_under_way(const ListedDevice& device, Pairing& pairing, bool locked);
  Task<WatchOutcome> pairing_finished(const ListedDevice& device);
  Task<std::optional<Expected<std::optional<link::PairingFile>, DeviceError>>> read_record(const std::string& udid);

  std::optional<DeviceAttempt> attempt_;
  std::optional<Waiting> not_answering_;
  WatchTimings timings_;
  std::optional<SteadyTime> retry_at_;
  SharedBackend backend_;
  core::async::Executor runtime_;
  std::shared_ptr<const WatchClock> clock_;
  std::map<std::string, link::PairingFile> pair_records_;
  std::map<std::string, std::optional<std::string>> first_seen_;
  std::uint8_t service_failures_ = 0;
};

// "{name} didn't answer within {seconds} s".
std::string not_answering_text(std::string_view name, std::uint64_t seconds);

}  // namespace tarnik::device
