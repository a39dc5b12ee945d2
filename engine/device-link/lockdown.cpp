/*
 * Builds lockdown requests, exchanges them for answers and turns refusals into LinkErrors.
 * Requests go through exchange_plist, which frames the XML with write_xml_plist, reads one answer
 * with read_plist_answer and passes it to lockdown_answer_error. start_backup_service chains the
 * steps: a connection with a session, StartService inside that session, then a second connection
 * for the service itself. The state that passes between the steps is the stream inside
 * DeviceConnection, which start_tls works on in place. CO_TRY leaves the coroutine with the failed
 * step's error, so later steps can rely on the earlier ones having succeeded.
 */
#include "engine/device-link/lockdown.hpp"

#include <fmt/format.h>

#include <vector>

#include "engine/core/utf8.hpp"
#include "engine/device-link/device_provider.hpp"
#include "engine/device-link/device_tls.hpp"
#include "engine/device-link/frame.hpp"

namespace tarnik::link {
namespace {

using core::plist::Dictionary;
using core::plist::Value;

constexpr std::size_t kAnswerBufferStep = 65'536;  // the answer's buffer grows by at most this much at first

// Reads one answer's body; a length over the limit drops the connection's stream.
Task<Expected<std::vector<std::uint8_t>, LinkError>> read_body(DeviceConnection& connection) {
  CO_TRY(core::async::ByteStream* stream, connection.stream());
  auto body = co_await read_frame(*stream, kMaxLockdownAnswer, kAnswerBufferStep, "a lockdown answer");
  // After a refused length the announced body is still unread, and the next read would take its
  // bytes for a length, so the stream cannot be used again. Other failures leave the stream in
  // place: an answer cut short reports a Socket error and connection.stream() still succeeds.
  if (!body && body.error().is<LinkError::UnexpectedResponse>()) connection.take_stream().reset();
  co_return body;
}

Dictionary request(std::string_view label, std::string_view name) {
  Dictionary request;
  request.insert("Label", Value(label));
  request.insert("Request", Value(name));
  return request;
}

// The error names of lockdown answers, compared whole; the substring tests and InternalError are
// handled apart.
struct NamedError {
  std::string_view name;
  // Null marks the name whose error depends on the rest of the answer; lockdown_answer_error sends
  // it to internal_error_of.
  LinkError (*make)();
};

// One plain function per alternative, so that the table can be constexpr and hold function
// pointers. It fits only alternatives that can be built without a payload.
template <class T>
LinkError make() { return T{}; }

constexpr NamedError kNamedErrors[] = {
    {"DeviceLocked", make<LinkError::DeviceLocked>},
    {"GetProhibited", make<LinkError::GetProhibited>},
    {"InvalidHostID", make<LinkError::InvalidHostID>},
    {"InternalError", nullptr},
    {"SessionInactive", make<LinkError::SessionInactive>},
    {"MalformedCommand", make<LinkError::MalformedCommand>},
    {"UserDeniedPairing", make<LinkError::UserDeniedPairing>},
    {"PasswordProtected", make<LinkError::PasswordProtected>},
    {"UnsupportedWatchKey", make<LinkError::UnsupportedWatchKey>},
    {"PairingDialogResponsePending", make<LinkError::PairingDialogResponsePending>},
};

// Null both for a missing key and for a value of another type, so a DetailedError holding 7 counts
// as absent. The pointer refers into `answer` and lasts no longer than it.
const std::string* string_entry(const Dictionary& answer, std::string_view key) {
  const Value* value = answer.find(key);
  return value != nullptr ? value->string() : nullptr;
}

LinkError internal_error_of(const Dictionary& answer) {
  const std::string* detailed = string_entry(answer, "DetailedError");
  std::string detail = detailed != nullptr ? *detailed : "No context";
  // Matched as a substring because the phone's text goes on after it, as in "... in the device map
  // for /Developer.dmg".
  if (detail.find("There is no matching entry in the device map for") != std::string::npos)
    return LinkError::ImageNotMounted{};
  return LinkError::InternalError{std::move(detail)};
}

// The first key or string in `value` that is not UTF-8.
const std::string* text_not_utf8(const Value& value) {
  // Walks depth first and returns a pointer into `value`, so the value must outlive the use of the
  // result. Numbers, booleans and data fall through to null, as they hold no text to check.
  if (const std::string* text = value.string()) return core::is_valid_utf8(*text) ? nullptr : text;
  if (const auto* array = value.array()) {
    for (const Value& element : *array)
      if (const std::string* bad = text_not_utf8(element)) return bad;
  }
  if (const Dictionary* dictionary = value.dictionary()) {
    for (const auto& entry : *dictionary) {
      // The key is checked before its value, so when both are bad the key is the one reported.
      if (!core::is_valid_utf8(entry.key)) return &entry.key;
      if (const std::string* bad = text_not_utf8(entry.value)) return bad;
    }
  }
  return nullptr;
}

// Lockdown through `provider`, in a session with `pairing`.
Task<Expected<LockdownClient, LinkError>> open_session(const DeviceProvider& provider, const PairingFile& pairing) {
  CO_TRY(auto connection, co_await provider.connect_port(kLockdownPort));
  // The client owns the connection from here on, so a failed session start closes it when this
  // coroutine ends.
  LockdownClient client{std::move(connection)};
  CO_TRY_VOID(co_await start_session(client, pairing));
  co_return client;
}

// The stream of a started service: a second Connect, then TLS when the phone wants it.
Task<Expected<std::unique_ptr<core::async::ByteStream>, LinkError>> open_service(const DeviceProvider& provider,
                                                                                 StartedService started,
                                                                                 const PairingFile& pairing) {
  CO_TRY(auto service, co_await provider.connect_port(started.port));
  if (started.tls) {
    CO_TRY_VOID(co_await start_tls(service, pairing));
  }
  // Taking the stream out lets it outlive `service`, which is destroyed on return. It has to come
  // after start_tls, which needs the stream still inside the connection.
  std::unique_ptr<core::async::ByteStream> stream = service.take_stream();
  if (!stream) co_return unexpected(LinkError::NoEstablishedConnection{});
  co_return stream;
}

}  // namespace

Task<Expected<void, LinkError>> write_xml_plist(DeviceConnection& connection, const Dictionary& request) {
  CO_TRY(auto stream, connection.stream());
  // A copy of the request; `bad` below points into this copy, not into the caller's dictionary.
  Value body(request);
  // Checked before anything is written, so a bad request leaves the stream at a message boundary.
  // The error carries the whole offending text: for "Name\xff" that is five bytes, not just the
  // last one.
  if (const std::string* bad = text_not_utf8(body))
    co_return unexpected(LinkError::Utf8{std::vector<std::uint8_t>(bad->begin(), bad->end()), "invalid UTF-8"});
  auto text = core::plist::write_xml(body);
  if (!text) co_return unexpected(LinkError::Plist{std::move(text).error()});
  // The span refers to `text` in this coroutine's frame, so the write is awaited here; handing its
  // task back unawaited would leave the span dangling.
  co_return co_await write_frame(*stream, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

Task<Expected<Dictionary, LinkError>> read_plist_answer(DeviceConnection& connection) {
  CO_TRY(auto body, co_await read_body(connection));
  // An empty body and a top-level array both end as Plist errors, the first from the parser and
  // the second from the dictionary check below.
  auto value = core::plist::read(body);
  if (!value) co_return unexpected(LinkError::Plist{std::move(value).error()});
  Dictionary* answer = value->dictionary();
  if (answer == nullptr)
    co_return unexpected(LinkError::Plist{core::IoError::invalid_data("a lockdown answer is not a dictionary")});
  if (auto error = lockdown_answer_error(*answer)) co_return unexpected(std::move(*error));
  co_return std::move(*answer);
}

// Messages carry no number to match an answer to its request; only their order pairs them. Two
// exchanges must therefore not overlap on one connection.
Task<Expected<Dictionary, LinkError>> exchange_plist(DeviceConnection& connection, const Dictionary& request) {
  CO_TRY_VOID(co_await write_xml_plist(connection, request));
  co_return co_await read_plist_answer(connection);
}

// First settles on one text for the refusal, then tries the substrings, then the whole names, and
// at last falls back to UnknownDeviceError with that text.
std::optional<LinkError> lockdown_answer_error(const Dictionary& answer) {
  const Value* error = answer.find("Error");
  if (error == nullptr) return std::nullopt;
  std::string text;
  if (const std::string* name = error->string()) {
    text = *name;
  } else if (error->is_integer()) {
    // A numeric Error gives way to ErrorString, which then goes through the same name tests: 5
    // with "DeviceLocked" becomes DeviceLocked, while 5 alone becomes the text "5". A number that
    // does not fit a signed integer is printed from its unsigned form.
    const std::string* error_string = string_entry(answer, "ErrorString");
    if (error_string != nullptr) text = *error_string;
    else if (auto n = error->signed_integer()) text = std::to_string(*n);
    else text = std::to_string(*error->unsigned_integer());
  } else {
    return LinkError::unexpected_response("error value is not a string or integer");
  }

  // These two phrases may stand inside a longer message, so they are searched for rather than
  // compared. The full stop belongs to the match: "Developer mode is not enabled" without it ends
  // as an UnknownDeviceError.
  if (text.find("NSDebugDescription=Canceled by user.") != std::string::npos) return LinkError::CanceledByUser{};
  if (text.find("Developer mode is not enabled.") != std::string::npos) return LinkError::DeveloperModeNotEnabled{};
  for (const auto& named : kNamedErrors)
    if (text == named.name) return named.make != nullptr ? named.make() : internal_error_of(answer);
  // "Nope" with the description "it went wrong" gives "Nope (it went wrong)"; a description that
  // is not a string is ignored.
  if (const std::string* description = string_entry(answer, "ErrorDescription"))
    return LinkError::UnknownDeviceError{fmt::format("{} ({})", text, *description)};
  return LinkError::UnknownDeviceError{std::move(text)};
}

Task<Expected<Value, LinkError>> get_value(LockdownClient& client, std::optional<std::string> key,
                                           std::optional<std::string> domain) {
  Dictionary get = request(client.connection.label(), "GetValue");
  if (key) get.insert("Key", Value(std::move(*key)));
  if (domain) get.insert("Domain", Value(std::move(*domain)));
  CO_TRY(auto answer, co_await exchange_plist(client.connection, get));
  Value* value = answer.find("Value");
  if (value == nullptr) co_return unexpected(LinkError::unexpected_response("missing Value in GetValue response"));
  co_return std::move(*value);
}

Task<Expected<void, LinkError>> start_session(LockdownClient& client, const PairingFile& pairing) {
  // Without a stream the call ends here, before the request whose failure is ignored. If that
  // request's answer is over the limit the stream is dropped, and StartSession below then fails
  // with NoEstablishedConnection.
  CO_TRY_VOID(client.connection.stream());
  // Asked before every session as the phone expects; the answer is not needed and its failure does
  // not stop the session.
  (void)co_await get_value(client, "ProductVersion", std::nullopt);

  Dictionary start = request(client.connection.label(), "StartSession");
  start.insert("HostID", Value(pairing.host_id));
  start.insert("SystemBUID", Value(pairing.system_buid));
  CO_TRY(auto answer, co_await exchange_plist(client.connection, start));
  const Value* ssl = answer.find("EnableSessionSSL");
  // A value that is not a boolean is treated like a missing one, which also makes the dereference
  // below valid.
  if (ssl == nullptr || !ssl->boolean())
    co_return unexpected(LinkError::unexpected_response("missing EnableSessionSSL in StartSession response"));
  if (!*ssl->boolean())
    co_return unexpected(LinkError::unexpected_response("EnableSessionSSL is false in StartSession response"));
  // Comes after the StartSession answer has been read in full, since the bytes that follow on this
  // connection belong to the TLS handshake.
  co_return co_await start_tls(client.connection, pairing);
}

Task<Expected<StartedService, LinkError>> start_service(LockdownClient& client, std::string_view service,
                                                        const PairingFile& pairing) {
  Dictionary start;
  start.insert("Request", Value("StartService"));
  start.insert("Service", Value(service));
  if (pairing.escrow_bag) start.insert("EscrowBag", Value(*pairing.escrow_bag));
  CO_TRY(auto answer, co_await exchange_plist(client.connection, start));

  StartedService started;
  const Value* ssl = answer.find("EnableServiceSSL");
  // Anything but a boolean true means a plain service; an integer 1 does not turn TLS on.
  started.tls = ssl != nullptr && ssl->boolean().value_or(false);
  const Value* port = answer.find("Port");
  if (port == nullptr || !port->is_integer())
    co_return unexpected(LinkError::unexpected_response("missing Port in StartService response"));
  // Catches negative numbers such as -1. A number too large for a signed integer reads as 0 here
  // and is left to the range check below.
  if (port->signed_integer().value_or(0) < 0)
    co_return unexpected(LinkError::unexpected_response("Port is not an unsigned integer in StartService response"));
  // A port beyond 16 bits is refused rather than cut down, which would reach another port.
  auto number = port->unsigned_integer();
  // 65535 still passes; 65536 is refused.
  if (!number || *number > UINT16_MAX)
    co_return unexpected(LinkError::unexpected_response("Port is out of range in StartService response"));
  started.port = static_cast<std::uint16_t>(*number);
  co_return started;
}

TARNIK_ASIO_FRAMES_BEGIN
Task<Expected<ServiceLink, LinkError>> start_backup_service(UsbmuxdEndpoint endpoint, std::string udid,
                                                            std::uint32_t device_id, const PairingFile& pairing) {
  // The provider gets its own clone of the record, but the steps below read the caller's
  // `pairing`, which must stay alive until the task ends.
  MemProvider provider(UsbmuxdProvider(std::move(endpoint), device_id, std::move(udid), device_id, "tarnik-import"),
                       clone_pairing_file(pairing));
  CO_TRY(auto client, co_await open_session(provider, pairing));
  CO_TRY(auto started, co_await start_service(client, kBackupServiceName, pairing));
  // Uses a new connection from the same provider; `client` stays open beside it and moves into the
  // result.
  CO_TRY(auto stream, co_await open_service(provider, started, pairing));
  co_return ServiceLink{std::move(stream), std::move(client)};
}
TARNIK_ASIO_FRAMES_END

}  // namespace tarnik::link
