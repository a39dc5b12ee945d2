// A DeviceBackend for the watcher's and the pairing task's tests. usbmuxd's side keeps pair records
// in a map that save_pair_record writes to; every other answer comes from a script of the test's,
// each with how long it takes. The phone refuses any record whose host ID the test put in
// `refused_hosts`. It counts the calls and the operations still running, so a test sees what an
// abort ended. All of it is reached under one lock: the tasks may outlive the backend.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/async/time.hpp"
#include "engine/device/watch/device_backend.hpp"

namespace tarnik::device::test {

using core::async::Duration;
inline constexpr Duration kNever = std::chrono::hours(1);

// One answer and how long it takes.
template <class T>
struct Timed {
  T value;
  Duration delay{};
};

// The answers of one operation: `next` one per call, in order, then `then` for every further call.
template <class T>
struct Script {
  std::deque<Timed<T>> next;
  Timed<T> then;
  Timed<T> take() {
    if (next.empty()) return then;
    Timed<T> answer = std::move(next.front());
    next.pop_front();
    return answer;
  }
};

using Listing = Expected<std::vector<ListedDevice>, DeviceError>;
enum class PairAnswer { Record, Denied, Locked, Other };
// A usbmuxd fault on the record calls; none: answered from `records`.
enum class RecordFault { None, ServiceMissing, Other, Silent };

struct Played {
  std::mutex mutex;
  Script<Listing> listing{{}, {Listing(std::vector<ListedDevice>{}), {}}};
  std::map<std::string, link::PairingFile> records;  // what usbmuxd holds, by UDID
  RecordFault record_fault = RecordFault::None;
  bool save_fails = false;
  Script<Expected<std::string, DeviceError>> buid{{}, {std::string("BUID-OF-THIS-COMPUTER"), {}}};
  Script<PairAnswer> pairing{{}, {PairAnswer::Record, {}}};
  Script<Expected<RawFacts, DeviceError>> facts{{}, {RawFacts{}, {}}};
  std::set<std::string> refused_hosts;

  int list_calls = 0, pair_calls = 0, facts_calls = 0, record_reads = 0, saves = 0;
  std::vector<std::string> pair_host_ids;
  int running = 0;  // operations started and not yet ended (answered or dropped)
  int pairs_answered = 0;  // Pair requests that had their answer
};

// A pair record with this host ID and nothing else of note.
inline link::PairingFile record_for(std::string host_id) {
  link::PairingFile record;
  record.host_id = std::move(host_id);
  record.system_buid = "BUID-OF-THIS-COMPUTER";
  return record;
}

class ScriptedBackend final : public DeviceBackend {
 public:
  std::shared_ptr<Played> played = std::make_shared<Played>();

  Task<Listing> list_devices() const override {
    std::lock_guard lock(played->mutex);
    ++played->list_calls;
    return answer(played, played->listing.take());
  }
  Task<Expected<std::optional<link::PairingFile>, DeviceError>> read_pair_record(std::string udid) const override {
    std::lock_guard lock(played->mutex);
    ++played->record_reads;
    switch (played->record_fault) {
      case RecordFault::ServiceMissing:
        return answer<Expected<std::optional<link::PairingFile>, DeviceError>>(
            played, {unexpected(DeviceError::service_missing("device socket io failed"))});
      case RecordFault::Other:
        return answer<Expected<std::optional<link::PairingFile>, DeviceError>>(
            played, {unexpected(DeviceError::other("usbmuxd said no"))});
      case RecordFault::Silent:
        return answer<Expected<std::optional<link::PairingFile>, DeviceError>>(played, {std::nullopt, kNever});
      case RecordFault::None:
        break;
    }
    std::optional<link::PairingFile> record;
    if (auto found = played->records.find(udid); found != played->records.end())
      record = link::clone_pairing_file(found->second);
    return answer<Expected<std::optional<link::PairingFile>, DeviceError>>(played, {std::move(record)});
  }
  Task<Expected<void, DeviceError>> save_pair_record(std::string udid, const link::PairingFile& record) const override {
    std::lock_guard lock(played->mutex);
    ++played->saves;
    if (played->save_fails)
      return answer<Expected<void, DeviceError>>(played, {unexpected(DeviceError::other("full"))});
    played->records.insert_or_assign(udid, link::clone_pairing_file(record));
    return answer<Expected<void, DeviceError>>(played, {{}});
  }
  Task<Expected<void, DeviceError>> delete_pair_record(std::string) const override {
    return answer<Expected<void, DeviceError>>(played, {unexpected(DeviceError::other("not played"))});
  }
  Task<Expected<std::string, DeviceError>> read_buid() const override {
    std::lock_guard lock(played->mutex);
    return answer(played, played->buid.take());
  }
  Task<Expected<RawFacts, DeviceError>> read_facts(ListedDevice, const link::PairingFile& pairing) const override {
    std::lock_guard lock(played->mutex);
    ++played->facts_calls;
    auto next = played->facts.take();
    if (played->refused_hosts.contains(pairing.host_id)) next.value = unexpected(DeviceError::pair_record_refused());
    return answer(played, std::move(next));
  }
  Task<Expected<link::PairingFile, DeviceError>> pair(ListedDevice, std::string host_id, std::string) const override {
    std::lock_guard lock(played->mutex);
    ++played->pair_calls;
    played->pair_host_ids.push_back(host_id);
    auto next = played->pairing.take();
    Expected<link::PairingFile, DeviceError> result = record_for(host_id);
    if (next.value == PairAnswer::Denied) result = unexpected(DeviceError::denied());
    if (next.value == PairAnswer::Locked) result = unexpected(DeviceError::locked());
    if (next.value == PairAnswer::Other) result = unexpected(DeviceError::other("the phone hung up"));
    return counted(played, answer<Expected<link::PairingFile, DeviceError>>(played, {std::move(result), next.delay}));
  }
  Task<Expected<void, DeviceError>> unpair(ListedDevice, std::string) const override {
    return answer<Expected<void, DeviceError>>(played, {unexpected(DeviceError::other("not played"))});
  }
  Task<Expected<link::ServiceLink, link::LinkError>> start_backup_service(ListedDevice,
                                                                          const link::PairingFile&) const override {
    return refuse_service();
  }

 private:
  struct Running {
    std::shared_ptr<Played> played;
    explicit Running(std::shared_ptr<Played> p) : played(std::move(p)) {
      std::lock_guard lock(played->mutex);
      ++played->running;
    }
    ~Running() {
      std::lock_guard lock(played->mutex);
      --played->running;
    }
  };
  // Called with the lock held: the count rises only once the task starts, outside it.
  template <class T>
  static Task<T> answer(std::shared_ptr<Played> played, Timed<T> timed) {
    Running running(played);
    if (timed.delay > Duration::zero()) co_await core::async::sleep_for(timed.delay);
    co_return std::move(timed.value);
  }
  static Task<Expected<link::PairingFile, DeviceError>> counted(std::shared_ptr<Played> played,
                                                                Task<Expected<link::PairingFile, DeviceError>> answering) {
    auto result = co_await std::move(answering);
    std::lock_guard lock(played->mutex);
    ++played->pairs_answered;
    co_return result;
  }
  static Task<Expected<link::ServiceLink, link::LinkError>> refuse_service() {
    co_return unexpected(link::LinkError(link::LinkError::NotFound{}));
  }
};

}  // namespace tarnik::device::test
