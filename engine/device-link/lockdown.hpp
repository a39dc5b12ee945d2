// The lockdown client: the phone's service on port 62078 that reads values about the phone, opens an
// encrypted session with the pair record, and starts the phone's other services.
//
// A lockdown message, the same in both directions:
//   offset 0   4 bytes   n, the length of the body (unsigned, big-endian; the 4 bytes not counted)
//   offset 4   n bytes   the body: a property list whose top level is a dictionary
// Requests are XML property lists (declaration, document type, one tab per level of nesting); answers
// are read as binary ("bplist00") or XML. An answer holding "Error" is the phone's refusal and becomes
// its LinkError (lockdown_answer_error); the whole answer has been read, so the connection stays
// usable. An answer announcing more than kMaxLockdownAnswer bytes is refused before its body is read
// and the connection's stream is dropped; the body's buffer grows only as its bytes arrive.
//
// Every operation takes its connection exclusively, sends one request and reads its answer before
// anything else; a connection without a stream gives NoEstablishedConnection before anything is
// written. Nothing here retries or has a time limit: callers bound each call and drop the connection
// when they give up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/async/stream.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/plist/plist.hpp"
#include "engine/device-link/device_connection.hpp"
#include "engine/device-link/link_error.hpp"
#include "engine/device-link/pair_record.hpp"
#include "engine/device-link/usbmuxd.hpp"

namespace tarnik::link {

using core::async::Task;

inline constexpr std::uint32_t kMaxLockdownAnswer = 16'777'216;  // 16 MiB
inline constexpr char kBackupServiceName[] = "com.apple.mobilebackup2";

// A connection to the phone's lockdown port; after start_session its stream is TLS.
struct LockdownClient {
  DeviceConnection connection;
};

// Writes `request` as one lockdown message, then flushes.
Task<Expected<void, LinkError>> write_xml_plist(DeviceConnection& connection, const core::plist::Dictionary& request);
// Reads one answer: its dictionary, or the phone's refusal as its LinkError.
Task<Expected<core::plist::Dictionary, LinkError>> read_plist_answer(DeviceConnection& connection);
// Writes `request`, then reads the answer to it.
Task<Expected<core::plist::Dictionary, LinkError>> exchange_plist(DeviceConnection& connection,
                                                                  const core::plist::Dictionary& request);
// The LinkError of an answer holding "Error"; nothing for an answer without it.
std::optional<LinkError> lockdown_answer_error(const core::plist::Dictionary& answer);

// GetValue: the answer's "Value", of any type. A missing key or domain is left out of the request.
Task<Expected<core::plist::Value, LinkError>> get_value(LockdownClient& client, std::optional<std::string> key,
                                                        std::optional<std::string> domain);
// StartSession with the record's host ID and system BUID, then TLS on the lockdown connection.
Task<Expected<void, LinkError>> start_session(LockdownClient& client, const PairingFile& pairing);

struct StartedService {
  std::uint16_t port = 0;
  bool tls = false;  // the phone wants TLS on the service's port
};
// StartService for `service`, with the record's escrow bag when it has one.
Task<Expected<StartedService, LinkError>> start_service(LockdownClient& client, std::string_view service,
                                                        const PairingFile& pairing);

// The started backup service: its stream (in TLS when the phone asked for it) and the lockdown
// connection it was started on, still in its session. Keep both while the stream is used; dropping
// the lockdown client closes the lockdown connection.
struct ServiceLink {
  std::unique_ptr<core::async::ByteStream> stream;
  LockdownClient lockdown_client;
};

// Reaches the phone `device_id` (as usbmuxd lists it) through `endpoint`: lockdown, a session with
// `pairing`, StartService for the backup service, a second Connect to the port the phone gave, and
// TLS on it when the phone wants it. On a failure everything opened so far is dropped and the step's
// LinkError returned.
Task<Expected<ServiceLink, LinkError>> start_backup_service(UsbmuxdEndpoint endpoint, std::string udid,
                                                            std::uint32_t device_id, const PairingFile& pairing);

}  // namespace tarnik::link
