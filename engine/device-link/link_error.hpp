// LinkError: the one error of every device-link operation (usbmuxd, pair records, lockdown, TLS on a
// device connection, DeviceLink framing and the backup message loop). Each alternative stands for
// one condition and has one fixed English text, its display form (text()); a few insert what they
// carry. Callers decide by alternative (is<T>(), get<T>()), never by text, and only embed the text in
// messages of their own. Several alternatives belong to device services this system does not use;
// they are kept all the same, each with its text.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"
#include "engine/core/plist/plist.hpp"

namespace tarnik::link {

enum class HeartbeatError { DeviceAsleep, HeartbeatTimeout };
enum class CdTunnelError { PacketTooShort, InvalidMagic, SizeMismatch };

// A failure that the usbmuxd daemon reports.
struct UsbmuxdError {
  enum class Kind {
    ConnectionRefused,
    BadCommand,
    BadDevice,
    BadVersion,
    MissingField,         // carries the field's name
    UnexpectedFieldType,  // carries the field's name
    UnknownMessageType,   // carries the message type
  };
  Kind kind = Kind::ConnectionRefused;
  std::string detail;
  std::string text() const;
};

std::string text_of(HeartbeatError error);
std::string text_of(CdTunnelError error);

class LinkError {
 public:
  struct Socket { core::IoError error; };                 // "device socket io failed"
  struct PemParseFailed { std::string error; };           // "PEM parse failed"
  struct Tls { std::string error; };                      // "TLS error"
  struct TlsVerifierBuild { std::string error; };         // "TLS verification build failed"
  struct Timeout {};                                      // "Operation Timeout"
  struct Plist { core::IoError error; };        // "io on plist"
  struct Utf8 {                                           // "can't convert bytes to utf8"
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  struct Utf8Parse { std::string error; };                // "failed to parse bytes as valid utf8"
  struct IpAddrParse { std::string error; };              // "cannot parse string as IpAddr"
  struct NotEnoughBytes {                                 // "not enough bytes, expected {}, got {}"
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
  };
  struct IntegerOverflow {};                              // "integer overflow"
  struct UnexpectedResponse { std::string what; };        // "unexpected response from device: {}"
  struct GetProhibited {};                                // "this request was prohibited"
  struct UnknownDeviceError { std::string error; };       // "unknown error `{}` returned from device"
  struct InternalError { std::string detail; };           // "internal error" (the detail is not shown)
  struct SessionInactive {};                              // "no SSL session is active"
  struct InvalidHostID {};                                // "device does not have pairing file"
  struct NoEstablishedConnection {};                      // "no established connection"
  struct NotFound {};                                     // "not found"
  struct ServiceNotFound {};                              // "service not found"
  struct DeviceNotFound {};                               // "device not found"
  struct DeviceLocked {};                                 // "device locked"
  struct DeveloperModeNotEnabled {};                      // "Developer mode is not enabled"
  struct UnsupportedWatchKey {};                          // "unsupported watch key"
  struct MalformedCommand {};                             // "malformed command"
  struct CanceledByUser {};                               // "canceled by user"
  struct BadBuildManifest {};                             // "bad build manifest"
  struct ImageNotMounted {};                              // "image not mounted"
  struct PairingDialogResponsePending {};                 // "pairing trust dialog pending"
  struct UserDeniedPairing {};                            // "user denied pairing trust"
  struct PasswordProtected {};                            // "device is locked"
  struct InvalidArguments {};                             // "invalid arguments were passed"
  struct InvalidString {};                                // "invalid string was passed"
  struct BufferTooSmall {                                 // "buffer passed is too small - needs {}, got {}"
    std::uint64_t needed = 0;
    std::uint64_t received = 0;
  };
  struct Heartbeat { HeartbeatError error; };             // the HeartbeatError's text
  struct CdTunnel { CdTunnelError error; };               // the CdTunnelError's text
  struct Usbmuxd { UsbmuxdError error; };                 // the UsbmuxdError's text
  struct Certificate { std::string message; };            // the message: no pairing certificates
                                                          // could be made from the phone's key

  // In declaration order.
  using Value = std::variant<Socket, PemParseFailed, Tls, TlsVerifierBuild, Timeout, Plist, Utf8, Utf8Parse,
                             IpAddrParse, NotEnoughBytes, IntegerOverflow, UnexpectedResponse, GetProhibited,
                             UnknownDeviceError, InternalError, SessionInactive, InvalidHostID,
                             NoEstablishedConnection, NotFound, ServiceNotFound, DeviceNotFound, DeviceLocked,
                             DeveloperModeNotEnabled, UnsupportedWatchKey, MalformedCommand, CanceledByUser,
                             BadBuildManifest, ImageNotMounted, PairingDialogResponsePending, UserDeniedPairing,
                             PasswordProtected, InvalidArguments, InvalidString, BufferTooSmall, Heartbeat,
                             CdTunnel, Usbmuxd, Certificate>;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  LinkError(T&& value) : value_(std::forward<T>(value)) {}

  static LinkError unexpected_response(std::string what) { return UnexpectedResponse{std::move(what)}; }
  // A read or write of the device's socket failed: Socket, with the stream's error.
  static LinkError socket(core::IoError error) { return Socket{std::move(error)}; }
  // A failure on this side (a file, a folder, a writer) that ends an operation: InternalError, its
  // detail the error's text.
  static LinkError internal(const core::IoError& error) { return InternalError{error.text()}; }

  template <class T>
  const T* get() const { return std::get_if<T>(&value_); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(value_); }
  // The alternative's place in declaration order (Socket 0 ... Certificate 37).
  std::size_t index() const { return value_.index(); }

  // The display text.
  std::string text() const;

 private:
  Value value_;
};

// A stream's result, its failure made Socket.
template <class T>
Expected<T, LinkError> socket_result(Expected<T, core::IoError> result) {
  if (!result) return unexpected(LinkError::socket(std::move(result).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

}  // namespace tarnik::link
