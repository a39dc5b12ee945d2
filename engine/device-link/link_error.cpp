#include "engine/device-link/link_error.hpp"

#include <fmt/format.h>

namespace tarnik::link {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang 16 does not deduce an aggregate's arguments by itself

}  // namespace

std::string UsbmuxdError::text() const {
  switch (kind) {
    case Kind::ConnectionRefused: return "device refused connection";
    case Kind::BadCommand: return "bad command";
    case Kind::BadDevice: return "bad device";
    case Kind::BadVersion: return "usb bad version";
    case Kind::MissingField: return "request missing required field: " + detail;
    case Kind::UnexpectedFieldType: return "request field had an unexpected type: " + detail;
    case Kind::UnknownMessageType: return "unknown or unsupported MessageType: " + detail;
  }
  return {};
}

std::string text_of(HeartbeatError error) {
  switch (error) {
    case HeartbeatError::DeviceAsleep: return "device went to sleep";
    case HeartbeatError::HeartbeatTimeout: return "heartbeat timeout";
  }
  return {};
}

std::string text_of(CdTunnelError error) {
  switch (error) {
    case CdTunnelError::PacketTooShort: return "CDTunnel packet too short";
    case CdTunnelError::InvalidMagic: return "CDTunnel packet invalid magic";
    case CdTunnelError::SizeMismatch: return "proclaimed packet size does not match actual size";
  }
  return {};
}

std::string LinkError::text() const {
  using L = LinkError;
  return std::visit(
      Overloaded{
          [](const L::Socket&) -> std::string { return "device socket io failed"; },
          [](const L::PemParseFailed&) -> std::string { return "PEM parse failed"; },
          [](const L::Tls&) -> std::string { return "TLS error"; },
          [](const L::TlsVerifierBuild&) -> std::string { return "TLS verification build failed"; },
          [](const L::Timeout&) -> std::string { return "Operation Timeout"; },
          [](const L::Plist&) -> std::string { return "io on plist"; },
          [](const L::Utf8&) -> std::string { return "can't convert bytes to utf8"; },
          [](const L::Utf8Parse&) -> std::string { return "failed to parse bytes as valid utf8"; },
          [](const L::IpAddrParse&) -> std::string { return "cannot parse string as IpAddr"; },
          [](const L::NotEnoughBytes& e) { return fmt::format("not enough bytes, expected {}, got {}", e.expected, e.received); },
          [](const L::IntegerOverflow&) -> std::string { return "integer overflow"; },
          [](const L::UnexpectedResponse& e) { return "unexpected response from device: " + e.what; },
          [](const L::GetProhibited&) -> std::string { return "this request was prohibited"; },
          [](const L::UnknownDeviceError& e) { return "unknown error `" + e.error + "` returned from device"; },
          [](const L::InternalError&) -> std::string { return "internal error"; },
          [](const L::SessionInactive&) -> std::string { return "no SSL session is active"; },
          [](const L::InvalidHostID&) -> std::string { return "device does not have pairing file"; },
          [](const L::NoEstablishedConnection&) -> std::string { return "no established connection"; },
          [](const L::NotFound&) -> std::string { return "not found"; },
          [](const L::ServiceNotFound&) -> std::string { return "service not found"; },
          [](const L::DeviceNotFound&) -> std::string { return "device not found"; },
          [](const L::DeviceLocked&) -> std::string { return "device locked"; },
          [](const L::DeveloperModeNotEnabled&) -> std::string { return "Developer mode is not enabled"; },
          [](const L::UnsupportedWatchKey&) -> std::string { return "unsupported watch key"; },
          [](const L::MalformedCommand&) -> std::string { return "malformed command"; },
          [](const L::CanceledByUser&) -> std::string { return "canceled by user"; },
          [](const L::BadBuildManifest&) -> std::string { return "bad build manifest"; },
          [](const L::ImageNotMounted&) -> std::string { return "image not mounted"; },
          [](const L::PairingDialogResponsePending&) -> std::string { return "pairing trust dialog pending"; },
          [](const L::UserDeniedPairing&) -> std::string { return "user denied pairing trust"; },
          [](const L::PasswordProtected&) -> std::string { return "device is locked"; },
          [](const L::InvalidArguments&) -> std::string { return "invalid arguments were passed"; },
          [](const L::InvalidString&) -> std::string { return "invalid string was passed"; },
          [](const L::BufferTooSmall& e) {
            return fmt::format("buffer passed is too small - needs {}, got {}", e.needed, e.received);
          },
          [](const L::Heartbeat& e) { return text_of(e.error); },
          [](const L::CdTunnel& e) { return text_of(e.error); },
          [](const L::Usbmuxd& e) { return e.error.text(); },
          [](const L::Certificate& e) { return e.message; },
      },
      value_);
}

}  // namespace tarnik::link
