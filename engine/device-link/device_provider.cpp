/*
 * Opens connections to a phone's ports and fetches its pair record through usbmuxd, or hands over
 * a record already in memory. Each usbmuxd call opens a channel, then gives it up to a single
 * request; a failure at either step ends the call with that error.
 */
#include "engine/device-link/device_provider.hpp"

#include <fmt/format.h>

namespace tarnik::link {
namespace {

// Free coroutines over copies of the provider's fields, so that what a call returns outlives the
// provider it came from.
Task<Expected<DeviceConnection, LinkError>> connect_through(UsbmuxdEndpoint addr, std::uint32_t tag,
                                                            std::uint32_t device_id, std::uint16_t port,
                                                            std::string label) {
  CO_TRY(auto channel, co_await open_usbmuxd_socket(std::move(addr), tag));
  CO_TRY(auto stream, co_await connect_device_port(std::move(channel), device_id, port));
  co_return DeviceConnection(std::move(label), std::move(stream));
}

Task<Expected<PairingFile, LinkError>> record_through(UsbmuxdEndpoint addr, std::uint32_t tag, std::string udid) {
  CO_TRY(auto channel, co_await open_usbmuxd_socket(std::move(addr), tag));
  co_return co_await read_pair_record(std::move(channel), std::move(udid));
}

// Wraps a record that is already there in a Task, so it can be awaited like one that is fetched.
Task<Expected<PairingFile, LinkError>> ready(PairingFile record) { co_return std::move(record); }

}  // namespace

void UsbmuxdProvider::describe(std::string& sink) const {
  sink += fmt::format("UsbmuxdProvider {{ addr: {}, tag: {}, udid: {:?}, device_id: {}, label: {:?} }}",
                      debug_form(addr_), tag_, udid_, device_id_, label_);
}

// Deliberately not a coroutine: a member coroutine would keep `this` in its frame, while here the
// fields are copied into the arguments before the call returns.
Task<Expected<DeviceConnection, LinkError>> UsbmuxdProvider::connect_port(std::uint16_t port) const {
  return connect_through(addr_, tag_, device_id_, port, label_);
}

Task<Expected<PairingFile, LinkError>> UsbmuxdProvider::get_pairing_file() const {
  return record_through(addr_, tag_, udid_);
}

void MemProvider::describe(std::string& sink) const {
  sink += "MemProvider { usb: ";
  usb_.describe(sink);
  sink += ", pairing: " + debug_form(pairing_) + " }";
}

// The copy is made during this call, not when the task is awaited.
Task<Expected<PairingFile, LinkError>> MemProvider::get_pairing_file() const { return ready(clone_pairing_file(pairing_)); }

}  // namespace tarnik::link
