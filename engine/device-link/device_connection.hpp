// DeviceConnection: the byte stream to one port of the phone, on which every protocol above usbmuxd
// runs (lockdown, TLS, DeviceLink), with the client label that lockdown requests carry and the
// phone's UDID where its owner needs it.
//
// The connection owns its stream: dropping the connection closes the socket, which ends usbmuxd's
// forwarding to that port. The stream is absent only while TLS has it out for the handshake, after a
// failed handshake, and after the backup service's stream has been taken out; every operation on a
// connection without a stream fails with NoEstablishedConnection before it reads or writes anything.
// One operation uses a connection at a time; a connection may move to another task as a whole.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/core/async/stream.hpp"
#include "engine/core/expected.hpp"
#include "engine/device-link/link_error.hpp"

namespace tarnik::link {

class DeviceConnection {
 public:
  // A connection around `stream`, its UDID unset.
  DeviceConnection(std::string label, std::unique_ptr<core::async::ByteStream> stream)
      : label_(std::move(label)), stream_(std::move(stream)) {}

  const std::string& label() const { return label_; }
  const std::optional<std::string>& udid() const { return udid_; }
  void set_udid(std::string udid) { udid_ = std::move(udid); }

  // The stream, or NoEstablishedConnection when there is none.
  Expected<core::async::ByteStream*, LinkError> stream() const;
  // Takes the stream out, leaving none.
  std::unique_ptr<core::async::ByteStream> take_stream() { return std::move(stream_); }
  void put_stream(std::unique_ptr<core::async::ByteStream> stream) { stream_ = std::move(stream); }

 private:
  std::string label_;
  std::optional<std::string> udid_;
  std::unique_ptr<core::async::ByteStream> stream_;
};

}  // namespace tarnik::link
