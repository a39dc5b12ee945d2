/*
 * Pins the position and display text of LinkError's alternatives by building sample errors and
 * comparing them with tables of literals. The first table has a row per alternative, in the
 * variant's order; the second adds more of the nested heartbeat, tunnel and usbmuxd errors; the
 * last test reads a socket error's details back through get. Nothing here does any I/O, and the
 * tests share no state.
 */
#include "engine/device-link/link_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnik::link {
namespace {

using L = LinkError;
using UK = UsbmuxdError::Kind;

// A row's place in the table is the index it expects, so reordering the variant's alternatives
// fails here even when the texts stay the same.
TEST(LinkError, EachAlternativeInOrderWithItsText) {
  struct Case {
    LinkError error;
    const char* text;
  };
  // Payloads are chosen so that a text which showed them by mistake would differ.
  const Case cases[] = {
      {L::Socket{core::IoError::os_error(EPIPE)}, "device socket io failed"},
      {L::PemParseFailed{"no key section"}, "PEM parse failed"},
      {L::Tls{"alert 42"}, "TLS error"},
      {L::TlsVerifierBuild{"bad root"}, "TLS verification build failed"},
      {L::Timeout{}, "Operation Timeout"},
      {L::Plist{core::IoError::invalid_data("not a property list")}, "io on plist"},
      {L::Utf8{{0xff, 0xfe}, "invalid utf-8 sequence"}, "can't convert bytes to utf8"},
      {L::Utf8Parse{"invalid utf-8 sequence"}, "failed to parse bytes as valid utf8"},
      {L::IpAddrParse{"invalid IP address syntax"}, "cannot parse string as IpAddr"},
      {L::NotEnoughBytes{16, 3}, "not enough bytes, expected 16, got 3"},
      {L::IntegerOverflow{}, "integer overflow"},
      {L::UnexpectedResponse{"missing Number field in usbmuxd connect response"},
       "unexpected response from device: missing Number field in usbmuxd connect response"},
      {L::GetProhibited{}, "this request was prohibited"},
      {L::UnknownDeviceError{""}, "unknown error `` returned from device"},
      {L::InternalError{"No such file or directory (os error 2)"}, "internal error"},
      {L::SessionInactive{}, "no SSL session is active"},
      {L::InvalidHostID{}, "device does not have pairing file"},
      {L::NoEstablishedConnection{}, "no established connection"},
      {L::NotFound{}, "not found"},
      {L::ServiceNotFound{}, "service not found"},
      {L::DeviceNotFound{}, "device not found"},
      {L::DeviceLocked{}, "device locked"},
      {L::DeveloperModeNotEnabled{}, "Developer mode is not enabled"},
      {L::UnsupportedWatchKey{}, "unsupported watch key"},
      {L::MalformedCommand{}, "malformed command"},
      {L::CanceledByUser{}, "canceled by user"},
      {L::BadBuildManifest{}, "bad build manifest"},
      {L::ImageNotMounted{}, "image not mounted"},
      {L::PairingDialogResponsePending{}, "pairing trust dialog pending"},
      {L::UserDeniedPairing{}, "user denied pairing trust"},
      {L::PasswordProtected{}, "device is locked"},
      {L::InvalidArguments{}, "invalid arguments were passed"},
      {L::InvalidString{}, "invalid string was passed"},
      {L::BufferTooSmall{4096, 12}, "buffer passed is too small - needs 4096, got 12"},
      {L::Heartbeat{HeartbeatError::DeviceAsleep}, "device went to sleep"},
      {L::CdTunnel{CdTunnelError::PacketTooShort}, "CDTunnel packet too short"},
      {L::Usbmuxd{{UK::BadDevice, ""}}, "bad device"},
      {L::Certificate{"the phone's key is not RSA"}, "the phone's key is not RSA"},
  };
  // An alternative added to the variant without a row here stops the test at this line. It has to
  // be an assertion, because a missing row would shift the indexes compared below.
  ASSERT_EQ(std::size(cases), std::variant_size_v<LinkError::Value>);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    // Socket is row 0 and NotEnoughBytes is row 9, so their index() must be 0 and 9.
    EXPECT_EQ(cases[i].error.index(), i);
    EXPECT_EQ(cases[i].error.text(), cases[i].text);
  }
}

// These wrapping alternatives pass on the inner error's text with no prefix of their own. Where a
// usbmuxd kind names a field or a type, the detail follows a colon: MissingField with "DeviceID"
// ends in ": DeviceID".
TEST(LinkError, NestedErrorsShowTheirOwnTextOnly) {
  struct Case {
    LinkError error;
    const char* text;
  };
  const Case cases[] = {
      {L::Heartbeat{HeartbeatError::HeartbeatTimeout}, "heartbeat timeout"},
      {L::CdTunnel{CdTunnelError::InvalidMagic}, "CDTunnel packet invalid magic"},
      {L::CdTunnel{CdTunnelError::SizeMismatch}, "proclaimed packet size does not match actual size"},
      {L::Usbmuxd{{UK::ConnectionRefused, ""}}, "device refused connection"},
      {L::Usbmuxd{{UK::BadCommand, ""}}, "bad command"},
      {L::Usbmuxd{{UK::BadVersion, ""}}, "usb bad version"},
      {L::Usbmuxd{{UK::MissingField, "DeviceID"}}, "request missing required field: DeviceID"},
      {L::Usbmuxd{{UK::UnexpectedFieldType, "Number"}}, "request field had an unexpected type: Number"},
      {L::Usbmuxd{{UK::UnknownMessageType, "Paired"}}, "unknown or unsupported MessageType: Paired"},
  };
  // Several rows share one alternative, so the index is not compared here.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(LinkError, ASocketErrorKeepsTheSystemErrorForItsCallers) {
  LinkError error = L::Socket{core::IoError::os_error(ECONNRESET)};
  ASSERT_TRUE(error.is<L::Socket>());
  // The display text does not carry the errno, so callers that tell a reset from other failures
  // depend on the kind and number kept here.
  EXPECT_EQ(error.get<L::Socket>()->error.kind(), core::IoError::Kind::ConnectionReset);
  EXPECT_EQ(error.get<L::Socket>()->error.error_number(), ECONNRESET);
  // Asking for an alternative that is not held gives null, so callers may probe with get.
  EXPECT_EQ(error.get<L::Timeout>(), nullptr);
}

}  // namespace
}  // namespace tarnik::link
