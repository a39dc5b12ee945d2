// DeviceLink: the framed property-list messages of the phone's backup service, and the version
// exchange that opens it.
//
// A frame, in both directions:
//   offset 0   4 bytes   n, the length of the body (unsigned, big-endian)
//   offset 4   n bytes   the body: one property list
// The host writes binary property lists ("bplist00"); it reads binary or XML ones. The body of every
// message is an array whose element 0 is a string, the message's name (compared byte for byte):
//   ["DLMessageVersionExchange", ...]            the phone opens with it; the host answers
//   ["DLMessageVersionExchange", "DLVersionsOk", 400]
//   ["DLMessageDeviceReady", ...]                 the phone, after the host's answer
//   ["DLMessageProcessMessage", {"MessageName": name, ...}]        both ways
//   ["DLMessageStatusResponse", code, text, value]                 the host's answer to a request
// A status response without text or value carries "___EmptyParameterString___" in its place.
//
// A frame that announces more than kMaxFrameBody bytes is refused before anything of its body is
// read, and the body's buffer grows as its bytes arrive, so a phone's length alone never makes the
// host allocate. Every operation takes its connection exclusively and may be dropped at any wait
// (the stream is then left at an unknown position and not used again). Errors are LinkError values:
// Socket for a failed read or write or a stream that ends inside a frame, Plist for a body that is not
// a property list (or a value that cannot be encoded), UnexpectedResponse for a message of the wrong
// shape, NoEstablishedConnection for a connection without a stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/plist/plist.hpp"
#include "engine/device-link/device_connection.hpp"
#include "engine/device-link/link_error.hpp"

namespace tarnik::link {

using core::async::Task;

inline constexpr std::uint32_t kMaxFrameBody = 536'870'912;      // 512 MiB
inline constexpr std::size_t kFrameBufferStep = 1'048'576;       // the body buffer grows by at most 1 MiB
inline constexpr std::size_t kRawPiece = 65'536;                 // write_raw writes at most this much at once
inline constexpr std::int64_t kHostProtocolVersion = 400;
inline constexpr char kEmptyParameter[] = "___EmptyParameterString___";

struct DlMessage {
  std::string name;                // element 0
  core::plist::Array message;      // the whole array, name included
};

// Encodes `value` as a binary property list and writes it as one frame, then flushes.
Task<Expected<void, LinkError>> write_binary_plist(DeviceConnection& connection, const core::plist::Value& value);
// Writes `bytes` as they are, in pieces of at most kRawPiece bytes, then flushes.
Task<Expected<void, LinkError>> write_raw(DeviceConnection& connection, std::span<const std::uint8_t> bytes);
// Reads one frame: a message whose body is an array starting with a string, else UnexpectedResponse
// "invalid DL message format: expected array with string tag".
Task<Expected<DlMessage, LinkError>> read_dl_message(DeviceConnection& connection);

// ["DLMessageStatusResponse", code, text or the placeholder, value or the placeholder].
Task<Expected<void, LinkError>> send_status_response(DeviceConnection& connection, std::int64_t code,
                                                     std::optional<std::string> text,
                                                     std::optional<core::plist::Value> value);
// ["DLMessageProcessMessage", {"MessageName": name, then `extra`'s entries in their order}].
Task<Expected<void, LinkError>> send_process_message(DeviceConnection& connection, std::string name,
                                                     std::optional<core::plist::Dictionary> extra);

// The DeviceLink client of the backup service: its connection, and the protocol version the phone
// chose in the version exchange (unset before it).
struct MobileBackup2Client {
  DeviceConnection connection;
  std::optional<double> protocol_version;
};

// Agrees the protocol with the phone: reads its version exchange, answers "DLVersionsOk" 400, reads
// "DLMessageDeviceReady", sends "Hello" with the supported versions 2.0 and 2.1 and keeps the
// "ProtocolVersion" of the phone's "Response". Each check that fails gives UnexpectedResponse with
// its own text; a phone that does not open with the version exchange fails before anything is written.
Task<Expected<void, LinkError>> version_exchange(MobileBackup2Client& client);

}  // namespace tarnik::link
