// DeviceProvider: how one phone is reached: a stream to one of its ports, the label that lockdown
// requests carry, and its pair record.
//
// UsbmuxdProvider reaches the phone through usbmuxd: every call opens a channel of its own, tagged
// with the provider's tag, and keeps nothing between calls. MemProvider is the same phone with its
// pair record already in memory: its record is handed over as a copy, without any request.
// Providers do not change after they are made and may be shared between tasks; what their calls
// return does not refer to them.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/device-link/device_connection.hpp"
#include "engine/device-link/link_error.hpp"
#include "engine/device-link/pair_record.hpp"
#include "engine/device-link/usbmuxd.hpp"

namespace tarnik::link {

inline constexpr std::uint16_t kLockdownPort = 62078;

class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  // Appends the provider's debug form (its type and fields; never a key) to `sink`.
  virtual void describe(std::string& sink) const = 0;
  // A connection to `port` of the phone, labelled with provider_label(), its UDID unset.
  virtual Task<Expected<DeviceConnection, LinkError>> connect_port(std::uint16_t port) const = 0;
  virtual std::string provider_label() const = 0;
  virtual Task<Expected<PairingFile, LinkError>> get_pairing_file() const = 0;
};

class UsbmuxdProvider final : public DeviceProvider {
 public:
  UsbmuxdProvider(UsbmuxdEndpoint addr, std::uint32_t tag, std::string udid, std::uint32_t device_id,
                  std::string label)
      : addr_(std::move(addr)), tag_(tag), udid_(std::move(udid)), device_id_(device_id), label_(std::move(label)) {}

  const UsbmuxdEndpoint& addr() const { return addr_; }
  std::uint32_t tag() const { return tag_; }
  const std::string& udid() const { return udid_; }
  std::uint32_t device_id() const { return device_id_; }
  const std::string& label() const { return label_; }

  void describe(std::string& sink) const override;
  // usbmuxd Connect to the port of `device_id`.
  Task<Expected<DeviceConnection, LinkError>> connect_port(std::uint16_t port) const override;
  std::string provider_label() const override { return label_; }
  // usbmuxd ReadPairRecord for `udid`; a daemon without a record gives UnexpectedResponse.
  Task<Expected<PairingFile, LinkError>> get_pairing_file() const override;

 private:
  UsbmuxdEndpoint addr_;
  std::uint32_t tag_;
  std::string udid_;
  std::uint32_t device_id_;
  std::string label_;
};

class MemProvider final : public DeviceProvider {
 public:
  MemProvider(UsbmuxdProvider usb, PairingFile pairing) : usb_(std::move(usb)), pairing_(std::move(pairing)) {}

  const UsbmuxdProvider& usb() const { return usb_; }

  void describe(std::string& sink) const override;
  Task<Expected<DeviceConnection, LinkError>> connect_port(std::uint16_t port) const override {
    return usb_.connect_port(port);
  }
  std::string provider_label() const override { return usb_.provider_label(); }
  // A copy of the record held, at once.
  Task<Expected<PairingFile, LinkError>> get_pairing_file() const override;

 private:
  UsbmuxdProvider usb_;
  PairingFile pairing_;
};

}  // namespace tarnik::link
