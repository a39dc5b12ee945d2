// A DeviceBackend for tests whose listing and facts read give what the test sets; its other
// operations refuse. A listing set to never answer waits until it is cancelled.
#pragma once

#include <chrono>
#include <optional>

#include "engine/core/async/time.hpp"
#include "engine/device/watch/device_backend.hpp"

namespace tarnik::device::test {

// Each operation hands its answer to a static coroutine. list and give take theirs by value, so a
// task holds the listing or facts as they stood when the operation was called, and setting the
// field afterwards changes only later calls.
class StandInBackend final : public DeviceBackend {
 public:
  using Listing = Expected<std::vector<ListedDevice>, DeviceError>;

  // Two layers: an empty optional keeps the caller waiting, while a set one holding a DeviceError
  // answers at once with that failure.
  std::optional<Listing> listing;  // none: list_devices never answers
  // Starts as an error, so a test that forgets to set the facts gets a failure that says so, not
  // empty facts.
  Expected<RawFacts, DeviceError> facts = unexpected(DeviceError::other("no facts set"));

  Task<Expected<std::vector<ListedDevice>, DeviceError>> list_devices() const override { return list(listing); }
  Task<Expected<std::optional<link::PairingFile>, DeviceError>> read_pair_record(std::string) const override {
    return refuse<std::optional<link::PairingFile>>();
  }
  Task<Expected<void, DeviceError>> save_pair_record(std::string, const link::PairingFile&) const override {
    return refuse<void>();
  }
  Task<Expected<void, DeviceError>> delete_pair_record(std::string) const override { return refuse<void>(); }
  Task<Expected<std::string, DeviceError>> read_buid() const override { return refuse<std::string>(); }
  Task<Expected<RawFacts, DeviceError>> read_facts(ListedDevice, const link::PairingFile&) const override {
    return give(facts);
  }
  Task<Expected<link::PairingFile, DeviceError>> pair(ListedDevice, std::string, std::string) const override {
    return refuse_pairing();
  }
  Task<Expected<void, DeviceError>> unpair(ListedDevice, std::string) const override { return refuse_unpairing(); }
  Task<Expected<link::ServiceLink, link::LinkError>> start_backup_service(ListedDevice,
                                                                          const link::PairingFile&) const override {
    return refuse_service();
  }

 private:
  static Task<Listing> list(std::optional<Listing> listing) {
    // The hour stands in for "never": a test is expected to cancel the task long before it passes.
    // A set listing skips the wait.
    if (!listing) co_await core::async::sleep_for(std::chrono::hours(1));
    co_return std::move(*listing);
  }
  static Task<Expected<RawFacts, DeviceError>> give(Expected<RawFacts, DeviceError> facts) { co_return facts; }
  // T appears only in the return type, so it cannot be deduced and callers name it, as in
  // refuse<void>().
  template <class T>
  static Task<Expected<T, DeviceError>> refuse() {
    co_return unexpected(DeviceError::other("not played"));
  }
  static Task<Expected<link::PairingFile, DeviceError>> refuse_pairing() {
    co_return unexpected(DeviceError::other("not played"));
  }
  static Task<Expected<void, DeviceError>> refuse_unpairing() { co_return unexpected(DeviceError::other("not played")); }
  // Fails with a LinkError, not a DeviceError, so refuse cannot serve here.
  static Task<Expected<link::ServiceLink, link::LinkError>> refuse_service() {
    co_return unexpected(link::LinkError(link::LinkError::NotFound{}));
  }
};

}  // namespace tarnik::device::test
