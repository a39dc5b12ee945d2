// DeviceBackend: the one door through which the rest of the system reaches a phone. Nine operations:
// list the phones on the cable; read, save and delete a pair record; read the computer's system
// BUID; read the phone's facts; pair; unpair; start the phone's backup service. Callers reach a phone
// only through these, so another implementation can stand in for it.
//
// UsbmuxBackend runs them through the usbmuxd daemon at one endpoint. It holds no connection between
// calls: every operation opens its own connection to the daemon and closes it when it ends, so any
// number of operations may run at once, and dropping an operation's task before it ends closes its
// connection. Nothing retries and nothing has a time limit; callers bound every call in time.
//
// Each operation's task owns copies of its arguments (the pair record is copied field by field)
// and does not refer to the backend, so it may outlive both. It may be awaited on any worker of the
// engine runtime. (GCC 12 frees a braced temporary written inside a co_await expression twice, as in
// `co_await backend->read_facts({udid, id}, record)`: name the device in a statement of its own.)
//
// Errors:
//   list_devices, read/save/delete_pair_record, read_buid: DeviceError. ServiceMissing when the
//     daemon's socket does not open (with the link's text, "device socket io failed"); Other with the
//     link's display text for every later failure, and for a record that cannot be written.
//     read_pair_record answers no record, not an error, when the exchange ends in UnexpectedResponse
//     (the daemon has no record for the UDID, or what it has does not read as one).
//   read_facts: Other or PairRecordRefused (device_facts.hpp says which failures refuse the record).
//   pair: Denied, Locked or Other. unpair: Other, with the link's display text. start_backup_service:
//     the LinkError itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/plist/value.hpp"
#include "engine/device-link/device_provider.hpp"
#include "engine/device-link/link_error.hpp"
#include "engine/device-link/lockdown.hpp"
#include "engine/device-link/lockdown_pairing.hpp"
#include "engine/device-link/pair_record.hpp"
#include "engine/device-link/usbmuxd.hpp"

namespace tarnik::device {

using core::async::Task;

// The label of every lockdown request and device connection of this system.
inline constexpr char kDeviceLabel[] = "tarnik-import";

// A phone attached by USB, as list_devices reports it.
struct ListedDevice {
  std::string udid;            // usbmuxd's SerialNumber
  std::uint32_t device_id = 0; // usbmuxd's DeviceID for this attachment
  bool operator==(const ListedDevice&) const = default;
};

// The one error of the device backend and the watch: a usbmuxd operation's failure, why pairing
// did not succeed, or the phone's refusal of the pair record it was offered.
class DeviceError {
 public:
  enum class Kind {
    ServiceMissing,     // the phone has no such service (its text says which failure)
    Denied,             // pairing: the user declined the trust question
    Locked,             // pairing: the phone is locked with its passcode
    PairRecordRefused,  // read_facts: the phone no longer accepts the pair record (pair again)
    Other,              // anything else, with its text
  };
  static DeviceError service_missing(std::string text) { return {Kind::ServiceMissing, std::move(text)}; }
  static DeviceError denied() { return {Kind::Denied, {}}; }
  static DeviceError locked() { return {Kind::Locked, {}}; }
  static DeviceError pair_record_refused() { return {Kind::PairRecordRefused, {}}; }
  static DeviceError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // empty for Denied, Locked and PairRecordRefused
  // The kind's name, and the quoted text where it has one: ServiceMissing("device socket io
  // failed"), Denied, Other("the text").
  std::string debug_form() const;
  bool operator==(const DeviceError&) const = default;

 private:
  DeviceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// What WillEncrypt gave: a value (true, false, or none for another type or a missing value), or
// the text of any other failure.
struct WillEncrypt {
  std::optional<bool> value;
  std::optional<std::string> failure;
};

// The phone's values as read_facts reads them; each is none when the phone did not give it in the
// expected type.
struct RawFacts {
  std::optional<std::string> product_type;
  std::optional<std::string> product_version;
  std::optional<std::string> device_name;
  std::optional<core::plist::Dictionary> disk_usage;          // the domain com.apple.disk_usage
  std::optional<core::plist::Dictionary> disk_usage_factory;  // the domain com.apple.disk_usage.factory
  WillEncrypt will_encrypt;
  std::optional<std::string> time_zone;
  std::optional<std::string> locale;
};

// The operations, in the order of the table of operations.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;

  // The phones attached by USB, in the daemon's order; network and unknown attachments are dropped.
  virtual Task<Expected<std::vector<ListedDevice>, DeviceError>> list_devices() const = 0;
  virtual Task<Expected<std::optional<link::PairingFile>, DeviceError>> read_pair_record(std::string udid) const = 0;
  // Stores `record` under `udid` (not under the record's own UDID).
  virtual Task<Expected<void, DeviceError>> save_pair_record(std::string udid,
                                                             const link::PairingFile& record) const = 0;
  virtual Task<Expected<void, DeviceError>> delete_pair_record(std::string udid) const = 0;
  virtual Task<Expected<std::string, DeviceError>> read_buid() const = 0;
  // A lockdown session with `pairing` and the values of device_facts.hpp.
  virtual Task<Expected<RawFacts, DeviceError>> read_facts(ListedDevice device,
                                                           const link::PairingFile& pairing) const = 0;
  // Lockdown Pair, without a session; the new record carries no UDID.
  virtual Task<Expected<link::PairingFile, DeviceError>> pair(ListedDevice device, std::string host_id,
                                                              std::string system_buid) const = 0;
  virtual Task<Expected<void, DeviceError>> unpair(ListedDevice device, std::string host_id) const = 0;
  virtual Task<Expected<link::ServiceLink, link::LinkError>> start_backup_service(
      ListedDevice device, const link::PairingFile& pairing) const = 0;
};

using SharedBackend = std::shared_ptr<const DeviceBackend>;

class UsbmuxBackend final : public DeviceBackend {
 public:
  explicit UsbmuxBackend(link::UsbmuxdEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  const link::UsbmuxdEndpoint& endpoint() const { return endpoint_; }

  Task<Expected<std::vector<ListedDevice>, DeviceError>> list_devices() const override;
  Task<Expected<std::optional<link::PairingFile>, DeviceError>> read_pair_record(std::string udid) const override;
  Task<Expected<void, DeviceError>> save_pair_record(std::string udid, const link::PairingFile& record) const override;
  Task<Expected<void, DeviceError>> delete_pair_record(std::string udid) const override;
  Task<Expected<std::string, DeviceError>> read_buid() const override;
  Task<Expected<RawFacts, DeviceError>> read_facts(ListedDevice device, const link::PairingFile& pairing) const override;
  Task<Expected<link::PairingFile, DeviceError>> pair(ListedDevice device, std::string host_id,
                                                      std::string system_buid) const override;
  Task<Expected<void, DeviceError>> unpair(ListedDevice device, std::string host_id) const override;
  Task<Expected<link::ServiceLink, link::LinkError>> start_backup_service(
      ListedDevice device, const link::PairingFile& pairing) const override;

 private:
  link::UsbmuxdEndpoint endpoint_;
};

// How one listed phone is reached through the daemon at `endpoint`: tagged with its device id,
// labelled kDeviceLabel.
link::UsbmuxdProvider new_usbmuxd_provider(const link::UsbmuxdEndpoint& endpoint, const ListedDevice& device);

// The refusal a failed pairing stands for: UserDeniedPairing is Denied, PasswordProtected Locked,
// anything else Other with the failure's text.
DeviceError pair_refusal_of(const link::LinkError& error);

}  // namespace tarnik::device
