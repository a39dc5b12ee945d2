/*
 * Speaks the DeviceLink message layer over a connection: property lists in frames, plus raw bytes
 * outside them. Messages are arrays whose first element is a string tag; read_dl_message splits
 * off that tag, and the send functions build such arrays and pass them to write_binary_plist.
 * version_exchange uses these in a fixed order to open a session, and stores the agreed protocol
 * version in the client. Each step returns at the first failure, so a failed exchange leaves that
 * version untouched.
 */
#include "engine/device-link/device_link.hpp"

#include <algorithm>
#include <vector>

#include "engine/core/plist/peek.hpp"
#include "engine/device-link/frame.hpp"

namespace tarnik::link {
namespace {

using core::async::ByteStream;
using core::plist::Array;
using core::plist::Dictionary;
using core::plist::Value;

// Reads one frame's body as a property list.
Task<Expected<Value, LinkError>> read_frame_value(DeviceConnection& connection) {
  // Asked for first, so a connection without a stream fails before anything is read.
  CO_TRY(auto stream, connection.stream());
  CO_TRY(auto body, co_await read_frame(*stream, kMaxFrameBody, kFrameBufferStep, "a DL message"));
  auto value = core::plist::read(body);
  if (!value) co_return unexpected(LinkError::Plist{std::move(value).error()});
  co_return std::move(*value);
}

Task<Expected<void, LinkError>> flush(ByteStream& stream) {
  auto flushed = co_await stream.flush();
  if (!flushed) co_return unexpected(LinkError::socket(std::move(flushed).error()));
  co_return Expected<void, LinkError>();
}

}  // namespace

Task<Expected<void, LinkError>> write_binary_plist(DeviceConnection& connection, const Value& value) {
  CO_TRY(auto stream, connection.stream());
  // Encoded in full before writing, so a value that cannot be encoded sends nothing.
  auto body = core::plist::write_binary(value);
  if (!body) co_return unexpected(LinkError::Plist{std::move(body).error()});
  co_return co_await write_frame(*stream, *body);
}

Task<Expected<void, LinkError>> write_raw(DeviceConnection& connection, std::span<const std::uint8_t> bytes) {
  CO_TRY(auto stream, connection.stream());
  // Empty input skips the loop and goes straight to the flush.
  while (!bytes.empty()) {
    auto piece = bytes.first(std::min(bytes.size(), kRawPiece));
    auto written = co_await core::async::write_all(*stream, piece);
    if (!written) co_return unexpected(LinkError::socket(std::move(written).error()));
    // Moves past the piece just written; the last piece may be shorter than kRawPiece, and an
    // empty rest ends the loop.
    bytes = bytes.subspan(piece.size());
  }
  co_return co_await flush(*stream);
}

Task<Expected<DlMessage, LinkError>> read_dl_message(DeviceConnection& connection) {
  CO_TRY(auto value, co_await read_frame_value(connection));
  const std::string* tag = core::plist::first_string(value);
  // A null tag covers both a value that is not an array and an array that does not start with a
  // string.
  if (tag == nullptr)
    co_return unexpected(LinkError::unexpected_response("invalid DL message format: expected array with string tag"));
  // The tag points into the value's array, so it is copied before that array is moved out below.
  // The array in the message still has the tag as its first element.
  std::string name = *tag;
  co_return DlMessage{std::move(name), std::move(*value.array())};
}

Task<Expected<void, LinkError>> send_status_response(DeviceConnection& connection, std::int64_t code,
                                                     std::optional<std::string> text, std::optional<Value> value) {
  // The response has four elements whatever the caller leaves out; a missing text or value is
  // filled with kEmptyParameter to keep the positions fixed.
  Value response = Array{
      Value("DLMessageStatusResponse"),
      Value(code),
      text ? Value(std::move(*text)) : Value(kEmptyParameter),
      value ? std::move(*value) : Value(kEmptyParameter),
  };
  co_return co_await write_binary_plist(connection, response);
}

Task<Expected<void, LinkError>> send_process_message(DeviceConnection& connection, std::string name,
                                                     std::optional<Dictionary> extra) {
  Dictionary entries;
  // Inserted before the extra entries so that this name is the one that stays.
  entries.insert("MessageName", Value(std::move(name)));
  // A "MessageName" among the extra entries cannot replace the first one: insert() refuses it.
  if (extra)
    for (auto& entry : extra->entries()) entries.insert(std::move(entry.key), std::move(entry.value));
  Value message = Array{Value("DLMessageProcessMessage"), Value(std::move(entries))};
  co_return co_await write_binary_plist(connection, message);
}

// The order is fixed: the phone's offer, our acceptance, its ready message, our hello, then its
// response. Any other message at one of these points ends the exchange with an error.
Task<Expected<void, LinkError>> version_exchange(MobileBackup2Client& client) {
  DeviceConnection& connection = client.connection;
  CO_TRY(auto offer, co_await read_dl_message(connection));
  if (offer.name != "DLMessageVersionExchange")
    co_return unexpected(LinkError::unexpected_response("expected DLMessageVersionExchange during handshake"));

  Value accept = Array{Value("DLMessageVersionExchange"), Value("DLVersionsOk"), Value(kHostProtocolVersion)};
  CO_TRY_VOID(co_await write_binary_plist(connection, accept));

  CO_TRY(auto ready, co_await read_dl_message(connection));
  if (ready.name != "DLMessageDeviceReady")
    co_return unexpected(LinkError::unexpected_response("expected DLMessageDeviceReady after version exchange"));

  Dictionary hello;
  // Sent as reals, the same type the response's ProtocolVersion must have.
  hello.insert("SupportedProtocolVersions", Array{Value(2.0), Value(2.1)});
  CO_TRY_VOID(co_await send_process_message(connection, "Hello", std::move(hello)));

  // Read as a plain value, so a wrong shape and a wrong tag both end in the one format error
  // below.
  CO_TRY(auto answer, co_await read_frame_value(connection));
  const Array* message = answer.array();
  const std::string* tag = core::plist::first_string(answer);
  const Dictionary* response = nullptr;
  // A tag that was found proves the value is an array, so message is not null here; the size is
  // checked before element 1 is touched. A second element that is not a dictionary leaves response
  // null.
  if (tag != nullptr && *tag == "DLMessageProcessMessage" && message->size() >= 2) response = message->at(1).dictionary();
  if (response == nullptr)
    co_return unexpected(LinkError::unexpected_response("invalid device link message format"));

  const Value* name = response->find("MessageName");
  if (name == nullptr || name->string() == nullptr)
    co_return unexpected(LinkError::unexpected_response("missing MessageName in DLMessageProcessMessage"));
  if (*name->string() != "Response")
    co_return unexpected(LinkError::unexpected_response("device link MessageName does not match expected"));

  // Only an integer other than 0 fails the exchange; an absent or otherwise typed code is let pass.
  const Value* error_code = response->find("ErrorCode");
  if (error_code != nullptr && error_code->is_integer() && error_code->signed_integer() != 0)
    co_return unexpected(LinkError::unexpected_response("version exchange failed with non-zero ErrorCode"));

  const Value* version = response->find("ProtocolVersion");
  // A version given as an integer or a string is refused just like a missing one.
  if (version == nullptr || !version->real())
    co_return unexpected(LinkError::unexpected_response("missing ProtocolVersion in version exchange response"));
  client.protocol_version = *version->real();
  co_return Expected<void, LinkError>();
}

}  // namespace tarnik::link
