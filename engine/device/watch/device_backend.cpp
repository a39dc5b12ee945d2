/*
 * Runs each phone operation as a coroutine over its own copies of the endpoint and arguments,
 * started by the thin const methods of UsbmuxBackend. Operations on the daemon itself open a
 * channel, hand it to a single link call and turn a LinkError into a DeviceError. Operations on a
 * phone go through a provider or a link call that does the connecting. That split decides what an
 * unreachable daemon looks like: ServiceMissing from open_channel, but Other from read_facts, pair
 * and unpair. Calls share just the endpoint, which is copied each time, so the backend itself
 * needs no order of calls.
 */
#include "engine/device/watch/device_backend.hpp"

#include "engine/device-link/lockdown_pairing.hpp"
#include "engine/device/watch/device_facts.hpp"
#include "engine/core/quoting.hpp"

namespace tarnik::device {
namespace {

using link::LinkError;
using link::PairingFile;
using link::UsbmuxdChannel;
using link::UsbmuxdEndpoint;

// Keeps only the display text, so the LinkError's type is lost here. A failure that callers must
// tell apart has to be picked out earlier, as pair_refusal_of does.
DeviceError device_error_of(const LinkError& error) { return DeviceError::other(error.text()); }

// A channel of the backend's own; a socket that does not open is ServiceMissing.
Task<Expected<UsbmuxdChannel, DeviceError>> open_channel(UsbmuxdEndpoint endpoint) {
  auto channel = co_await link::open_usbmuxd_socket(std::move(endpoint), link::kBackendTag);
  // Failures after this point go through device_error_of instead, so ServiceMissing means that the
  // operation proper had not begun.
  if (!channel) co_return unexpected(DeviceError::service_missing(channel.error().text()));
  co_return std::move(*channel);
}

// The coroutines below take everything by value, so that a task outlives the call that made it.

Task<Expected<std::vector<ListedDevice>, DeviceError>> list_usb_devices(UsbmuxdEndpoint endpoint) {
  CO_TRY(auto channel, co_await open_channel(std::move(endpoint)));
  auto devices = co_await link::list_devices(std::move(channel));
  if (!devices) co_return unexpected(device_error_of(devices.error()));
  std::vector<ListedDevice> usb;
  for (auto& device : *devices)
    if (std::holds_alternative<link::ConnectionKind::Usb>(device.connection.kind))
      usb.push_back({std::move(device.udid), device.device_id});
  co_return usb;
}

// The answer has two layers: the Expected fails for a socket or link error, while a success
// holding an empty optional means there is no usable record. Callers have to test both before they
// read the record.
Task<Expected<std::optional<PairingFile>, DeviceError>> read_record(UsbmuxdEndpoint endpoint, std::string udid) {
  CO_TRY(auto channel, co_await open_channel(std::move(endpoint)));
  auto record = co_await link::read_pair_record_if_any(std::move(channel), std::move(udid));
  if (!record) co_return unexpected(device_error_of(record.error()));
  co_return std::move(*record);
}

Task<Expected<void, DeviceError>> save_record(UsbmuxdEndpoint endpoint, std::string udid, PairingFile record) {
  // Written to XML before the socket is opened, so a record that cannot be written gives Other
  // even when no daemon listens, and costs no connection.
  auto stored = link::pair_record_to_xml(record);
  if (!stored) co_return unexpected(device_error_of(stored.error()));
  CO_TRY(auto channel, co_await open_channel(std::move(endpoint)));
  auto saved = co_await link::save_pair_record(std::move(channel), std::move(udid), std::move(*stored));
  if (!saved) co_return unexpected(device_error_of(saved.error()));
  co_return Expected<void, DeviceError>{};
}

// A delete that does not succeed is an error, unlike a missing record in read_record, which is a
// successful none.
Task<Expected<void, DeviceError>> delete_record(UsbmuxdEndpoint endpoint, std::string udid) {
  CO_TRY(auto channel, co_await open_channel(std::move(endpoint)));
  auto deleted = co_await link::delete_pair_record(std::move(channel), std::move(udid));
  if (!deleted) co_return unexpected(device_error_of(deleted.error()));
  co_return Expected<void, DeviceError>{};
}

Task<Expected<std::string, DeviceError>> read_system_buid(UsbmuxdEndpoint endpoint) {
  CO_TRY(auto channel, co_await open_channel(std::move(endpoint)));
  auto buid = co_await link::read_buid(std::move(channel));
  if (!buid) co_return unexpected(device_error_of(buid.error()));
  co_return std::move(*buid);
}

Task<Expected<RawFacts, DeviceError>> read_facts_through(UsbmuxdEndpoint endpoint, ListedDevice device,
                                                         PairingFile pairing) {
  // The provider gets a clone because the pairing is needed again below, for the session in
  // read_facts_on.
  link::MemProvider provider(new_usbmuxd_provider(endpoint, device), link::clone_pairing_file(pairing));
  auto connection = co_await provider.connect_port(link::kLockdownPort);
  // Mapped by facts_error_of rather than device_error_of, because a facts read can also end in
  // PairRecordRefused.
  if (!connection) co_return unexpected(facts_error_of(connection.error()));
  link::LockdownClient client{std::move(*connection)};
  // Awaiting here keeps this frame, and with it client and pairing, alive until the read has
  // ended.
  co_return co_await read_facts_on(client, pairing);
}

Task<Expected<PairingFile, DeviceError>> pair_through(UsbmuxdEndpoint endpoint, ListedDevice device,
                                                      std::string host_id, std::string system_buid) {
  link::UsbmuxdProvider provider = new_usbmuxd_provider(endpoint, device);
  auto record = co_await link::pair(provider, std::move(host_id), std::move(system_buid));
  if (!record) co_return unexpected(pair_refusal_of(record.error()));
  co_return std::move(*record);
}

Task<Expected<void, DeviceError>> unpair_through(UsbmuxdEndpoint endpoint, ListedDevice device, std::string host_id) {
  link::UsbmuxdProvider provider = new_usbmuxd_provider(endpoint, device);
  auto unpaired = co_await link::unpair(provider, std::move(host_id));
  if (!unpaired) co_return unexpected(device_error_of(unpaired.error()));
  co_return Expected<void, DeviceError>{};
}

// Hands the LinkError on unchanged, so a caller can still test for its type, such as
// InvalidHostID.
Task<Expected<link::ServiceLink, LinkError>> start_service_through(UsbmuxdEndpoint endpoint, ListedDevice device,
                                                                   PairingFile pairing) {
  // The udid is moved out in the same argument list that reads device_id. They are separate
  // members, so the order of evaluation does not matter.
  co_return co_await link::start_backup_service(std::move(endpoint), std::move(device.udid), device.device_id,
                                                pairing);
}

}  // namespace

std::string DeviceError::debug_form() const {
  switch (kind_) {
    case Kind::ServiceMissing: return "ServiceMissing(" + core::quoted_text(text_) + ")";
    case Kind::Denied: return "Denied";
    case Kind::Locked: return "Locked";
    case Kind::PairRecordRefused: return "PairRecordRefused";
    case Kind::Other: break;
  }
  return "Other(" + core::quoted_text(text_) + ")";
}

// The device id is passed twice because it also serves as the tag. It names one attachment, so a
// provider made from an old listing may no longer reach the phone.
link::UsbmuxdProvider new_usbmuxd_provider(const UsbmuxdEndpoint& endpoint, const ListedDevice& device) {
  return link::UsbmuxdProvider(endpoint, device.device_id, device.udid, device.device_id, kDeviceLabel);
}

// Looks at the error's type, never at its wording. PairingProhibited, for instance, matches
// neither test and becomes Other with its text.
DeviceError pair_refusal_of(const LinkError& error) {
  if (error.is<LinkError::UserDeniedPairing>()) return DeviceError::denied();
  if (error.is<LinkError::PasswordProtected>()) return DeviceError::locked();
  return DeviceError::other(error.text());
}

// These methods are plain functions, not coroutines: they copy what the task needs during the
// call. As a coroutine, a method would reach endpoint_ through `this`, and the backend would have
// to outlive the task.
Task<Expected<std::vector<ListedDevice>, DeviceError>> UsbmuxBackend::list_devices() const {
  return list_usb_devices(endpoint_);
}

Task<Expected<std::optional<PairingFile>, DeviceError>> UsbmuxBackend::read_pair_record(std::string udid) const {
  return read_record(endpoint_, std::move(udid));
}

// The record comes by reference and is cloned before the task exists, so the caller may change or
// destroy its own as soon as this returns.
Task<Expected<void, DeviceError>> UsbmuxBackend::save_pair_record(std::string udid, const PairingFile& record) const {
  return save_record(endpoint_, std::move(udid), link::clone_pairing_file(record));
}

Task<Expected<void, DeviceError>> UsbmuxBackend::delete_pair_record(std::string udid) const {
  return delete_record(endpoint_, std::move(udid));
}

Task<Expected<std::string, DeviceError>> UsbmuxBackend::read_buid() const { return read_system_buid(endpoint_); }

Task<Expected<RawFacts, DeviceError>> UsbmuxBackend::read_facts(ListedDevice device, const PairingFile& pairing) const {
  return read_facts_through(endpoint_, std::move(device), link::clone_pairing_file(pairing));
}

Task<Expected<PairingFile, DeviceError>> UsbmuxBackend::pair(ListedDevice device, std::string host_id,
                                                             std::string system_buid) const {
  return pair_through(endpoint_, std::move(device), std::move(host_id), std::move(system_buid));
}

Task<Expected<void, DeviceError>> UsbmuxBackend::unpair(ListedDevice device, std::string host_id) const {
  return unpair_through(endpoint_, std::move(device), std::move(host_id));
}

Task<Expected<link::ServiceLink, LinkError>> UsbmuxBackend::start_backup_service(ListedDevice device,
                                                                                  const PairingFile& pairing) const {
  return start_service_through(endpoint_, std::move(device), link::clone_pairing_file(pairing));
}

}  // namespace tarnik::device
