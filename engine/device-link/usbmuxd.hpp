// The host side of the usbmuxd daemon's protocol: where the daemon listens, one connection to it (a
// channel), the packets on it, and the six requests the system makes.
//
// A packet, the same both ways; every header word is little-endian:
//   offset 0    u32   length    16 + the body's length
//   offset 4    u32   version   1
//   offset 8    u32   message   8 (a property list)
//   offset 12   u32   tag       the channel's tag
//   offset 16         body      a property list
// A request's body is an XML property list (with the XML declaration and the document type): one
// dictionary holding exactly the request's keys in order, MessageType first, written together with
// its header in one buffer. An answer's body is binary when it begins with "bplist00", else XML, and
// its top level must be a dictionary. The answer's version, message and tag words are not checked.
//
// An answer whose length is below 16 or above kMaxUsbmuxdPacket is refused before anything of its
// body is read (UnexpectedResponse naming the length) and the channel drops its socket; the body's
// buffer grows as its bytes arrive, so the daemon's length alone never makes the host allocate.
//
// Each request takes a channel of its own and drops it after the one answer (closing the socket),
// except a successful Connect, which hands the socket over as the stream to the phone's port. Nothing
// here retries or has a time limit: callers bound every request in time. Errors: Socket when the
// channel does not open or a read or write fails, Plist for an answer that is not a dictionary (or a
// ListDevices answer of the wrong shape), UnexpectedResponse or Usbmuxd for an answer that refuses.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/core/async/stream.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/plist/value.hpp"
#include "engine/core/secure.hpp"
#include "engine/device-link/link_error.hpp"
#include "engine/device-link/pair_record.hpp"

namespace tarnik::link {

using core::async::Task;

inline constexpr std::size_t kUsbmuxdHeaderSize = 16;
inline constexpr std::uint32_t kUsbmuxdVersion = 1;
inline constexpr std::uint32_t kUsbmuxdPlistMessage = 8;
inline constexpr std::uint32_t kMaxUsbmuxdPacket = 16'777'216;  // 16 MiB, header included
inline constexpr char kUsbmuxdSocketPath[] = "/var/run/usbmuxd";
inline constexpr char kUsbmuxdClientVersion[] = "tarnik-import";  // ListDevices' ClientVersionString
inline constexpr std::int64_t kLibUsbmuxVersion = 3;
inline constexpr std::uint32_t kBackendTag = 0;  // the tag of the device backend's own requests

// Where the daemon listens.
struct UsbmuxdEndpoint {
  struct UnixSocket {
    std::string path;
  };
  struct TcpSocket {
    asio::ip::tcp::endpoint address;
  };
  std::variant<UnixSocket, TcpSocket> where;
};

// UnixSocket("/var/run/usbmuxd"), TcpSocket(127.0.0.1:27015), TcpSocket([::1]:27015).
std::string debug_form(const UsbmuxdEndpoint& endpoint);

// One open connection to the daemon, with the tag written into every packet sent on it.
class UsbmuxdChannel {
 public:
  UsbmuxdChannel(std::unique_ptr<core::async::ByteStream> stream, std::uint32_t tag)
      : stream_(std::move(stream)), tag_(tag) {}

  std::uint32_t tag() const { return tag_; }
  // Writes `request` as one packet.
  Task<Expected<void, LinkError>> send(const core::plist::Dictionary& request);
  // Reads one answer; after a failure the channel holds no socket.
  Task<Expected<core::plist::Dictionary, LinkError>> receive();
  // The socket, for the stream of a successful Connect; the channel is then empty.
  std::unique_ptr<core::async::ByteStream> take_stream() { return std::move(stream_); }

 private:
  std::unique_ptr<core::async::ByteStream> stream_;
  std::uint32_t tag_;
};

// Connects a Unix-domain or TCP stream to the endpoint; any failure is Socket.
Task<Expected<UsbmuxdChannel, LinkError>> open_usbmuxd_socket(UsbmuxdEndpoint endpoint, std::uint32_t tag);

// How a listed device is attached: "USB", "Network" with the address its NetworkAddress holds, or
// Unknown with any other type text (or "Network XX" for an address family not known here).
struct ConnectionKind {
  struct Usb {
    bool operator==(const Usb&) const = default;
  };
  struct Network {
    asio::ip::address address;
    bool operator==(const Network&) const = default;
  };
  struct Unknown {
    std::string text;
    bool operator==(const Unknown&) const = default;
  };
  std::variant<Usb, Network, Unknown> kind;
  bool operator==(const ConnectionKind&) const = default;
};

struct UsbmuxdDevice {
  std::uint32_t device_id = 0;
  std::string udid;
  ConnectionKind connection;
  bool operator==(const UsbmuxdDevice&) const = default;
};

// Decodes a network entry's NetworkAddress (absent: nullptr), a socket address in one of two layouts:
//   byte 0 length, byte 1 family (2 IPv4, 30 IPv6)     or     bytes 0-1 family, little-endian (2, 30)
//   IPv4: the address in bytes 4-7 of at least 16;  IPv6: the address in bytes 8-23 of at least 28
// Ports, flows and scopes are not kept. A byte 0 of 16 or 28 is a length, 2 or 30 a family; another
// family gives Unknown "Network XX" (the byte in hexadecimal). Too short or absent: UnexpectedResponse.
Expected<ConnectionKind, LinkError> network_connection(const core::plist::Data* address);

// The requests. Each takes its channel and drops it when it returns.
//
// ListDevices: every attached device in the daemon's order; a network entry whose address does not
// decode is left out.
Task<Expected<std::vector<UsbmuxdDevice>, LinkError>> list_devices(UsbmuxdChannel channel);
// ReadPairRecord: the record stored for `udid`, read by pairing_file_from_bytes.
Task<Expected<PairingFile, LinkError>> read_pair_record(UsbmuxdChannel channel, std::string udid);
// The device backend's read: no record, rather than an error, when the exchange ends in
// UnexpectedResponse (the daemon has none for `udid`, or what it has does not read as a record).
Task<Expected<std::optional<PairingFile>, LinkError>> read_pair_record_if_any(UsbmuxdChannel channel,
                                                                              std::string udid);
// SavePairRecord: stores `record` (the stored form, from pair_record_to_xml) under `udid`.
Task<Expected<void, LinkError>> save_pair_record(UsbmuxdChannel channel, std::string udid, core::SecureBytes record);
// DeletePairRecord: removes the record stored under `udid`.
Task<Expected<void, LinkError>> delete_pair_record(UsbmuxdChannel channel, std::string udid);
// ReadBUID: the system BUID.
Task<Expected<std::string, LinkError>> read_buid(UsbmuxdChannel channel);
// Connect: the channel's socket, now a stream to `port` of the device.
Task<Expected<std::unique_ptr<core::async::ByteStream>, LinkError>> connect_device_port(UsbmuxdChannel channel,
                                                                                       std::uint32_t device_id,
                                                                                       std::uint16_t port);

}  // namespace tarnik::link
