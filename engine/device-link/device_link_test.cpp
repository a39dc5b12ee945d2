/*
 * Runs the frame, message and version-exchange functions against two kinds of far end: a Python
 * script in a child process behind a socket pair, and an in-memory stream that records how it was
 * used. The table-driven test gives each scenario its own process, io_context and client, then
 * compares the error, the socket error's kind and the agreed version. The in-memory tests check
 * how many bytes were consumed, how writes were cut and when the flush came. The last two tests
 * cover a connection whose stream was taken away, and the closing of the socket along with its
 * owner.
 */
#include "engine/device-link/device_link.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <functional>
#include <numeric>

#include "engine/core/async/memory_stream.hpp"
#include "engine/core/bytes.hpp"
#include "tests/support/link_errors.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/source_paths.hpp"

namespace tarnik::link {
namespace {

using core::async::MemoryStream;
using core::plist::Array;
using core::plist::Dictionary;
using core::plist::Value;
using test_support::run_task;
using test_support::unexpected_text;

using Operation = std::function<Task<Expected<void, LinkError>>(MobileBackup2Client&)>;

Task<Expected<void, LinkError>> exchange(MobileBackup2Client& client) { return version_exchange(client); }

// Reads messages and writes each back, until the phone's "Done".
Task<Expected<void, LinkError>> echo(MobileBackup2Client& client) {
  // Only "Done" ends the loop successfully, and it is not written back. A failed read or write
  // ends it with that error, so a stream that closes before "Done" shows up as a failure of the
  // case.
  for (;;) {
    CO_TRY(auto message, co_await read_dl_message(client.connection));
    if (message.name == "Done") co_return Expected<void, LinkError>();
    Value back = std::move(message.message);
    auto written = co_await write_binary_plist(client.connection, back);
    if (!written) co_return written;
  }
}

// Covers both shapes of the answer: first with text and value absent, so both placeholders go out,
// then with both present. The second value is nested, {"a/b": {"DLFileErrorCode": -6}}, under an
// overall code of 0.
Task<Expected<void, LinkError>> statuses(MobileBackup2Client& client) {
  auto first = co_await send_status_response(client.connection, -6, std::nullopt, std::nullopt);
  if (!first) co_return first;
  Dictionary failures, failure;
  failure.insert("DLFileErrorCode", -6);
  failures.insert("a/b", std::move(failure));
  co_return co_await send_status_response(client.connection, 0, "Multi status", Value(std::move(failures)));
}

// The extra entries include a "MessageName" of their own, placed between two ordinary ones, so the
// case covers a clash with the name argument as well as the entries' order. The second message has
// no extra entries at all.
Task<Expected<void, LinkError>> process_messages(MobileBackup2Client& client) {
  Dictionary options, extra;
  options.insert("ForceFullBackup", true);
  extra.insert("TargetIdentifier", "00008030-ab");
  extra.insert("MessageName", "not this one");
  extra.insert("Options", std::move(options));
  auto backup = co_await send_process_message(client.connection, "Backup", std::move(extra));
  if (!backup) co_return backup;
  co_return co_await send_process_message(client.connection, "Disconnect", std::nullopt);
}

// One row of the table. An unset socket_kind means the kind is not checked, but an unset version
// is: it is compared in failing cases too, so those rows also require that a failed exchange
// leaves protocol_version unset.
struct PeerCase {
  const char* scenario;  // in dl_peer.py
  Operation run;
  const char* error;     // the LinkError's text, or empty for success
  std::optional<core::IoError::Kind> socket_kind = std::nullopt;
  std::optional<double> version = std::nullopt;
};

// Each case runs one operation against dl_peer.py playing the phone over a socket pair; the peer
// checks every frame the host wrote, and that it wrote nothing else.
TEST(DeviceLink, AgainstAPhonePlayedByPlistlib) {
  const std::string invalid_dl = unexpected_text("invalid DL message format: expected array with string tag");
  const std::string invalid_link = unexpected_text("invalid device link message format");
  const std::string eof_error = "device socket io failed";
  const PeerCase cases[] = {
      {"exchange", exchange, "", {}, 2.1},
      {"exchange-xml", exchange, "", {}, 2.1},
      {"exchange-no-error-code", exchange, "", {}, 2.0},
      {"exchange-text-error-code", exchange, "", {}, 2.1},
      {"exchange-error-code", exchange, "version exchange failed with non-zero ErrorCode"},
      {"exchange-integer-version", exchange, "missing ProtocolVersion in version exchange response"},
      {"exchange-no-version", exchange, "missing ProtocolVersion in version exchange response"},
      {"exchange-not-a-dictionary", exchange, "invalid device link message format"},
      {"exchange-one-element", exchange, "invalid device link message format"},
      {"exchange-other-kind", exchange, "invalid device link message format"},
      {"exchange-no-name", exchange, "missing MessageName in DLMessageProcessMessage"},
      {"exchange-wrong-name", exchange, "device link MessageName does not match expected"},
      {"exchange-cut-after-hello", exchange, "device socket io failed", core::IoError::Kind::UnexpectedEof},
      {"ready-first", exchange, "expected DLMessageVersionExchange during handshake"},
      {"not-ready", exchange, "expected DLMessageDeviceReady after version exchange"},
      {"empty-frame", exchange, "io on plist"},
      {"not-a-plist", exchange, "io on plist"},
      {"cut-in-length", exchange, "device socket io failed", core::IoError::Kind::UnexpectedEof},
      {"cut-in-body", exchange, "device socket io failed", core::IoError::Kind::UnexpectedEof},
      {"closed", exchange, "device socket io failed", core::IoError::Kind::UnexpectedEof},
      {"dictionary", exchange, "invalid DL message format: expected array with string tag"},
      {"empty-array", exchange, "invalid DL message format: expected array with string tag"},
      {"integer-tag", exchange, "invalid DL message format: expected array with string tag"},
      {"over-limit", exchange, "a DL message claimed 536870913 bytes, more than the 536870912 allowed"},
      {"echo", echo, ""},
      {"status", statuses, ""},
      {"process", process_messages, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    test_support::PeerProcess peer(
        {"/usr/bin/python3", test_support::source_file("engine/device-link/dl_peer.py"), c.scenario});
    // An ASSERT returns from the whole test, so a peer that could not be started also ends the
    // remaining scenarios.
    ASSERT_GE(peer.socket(), 0);
    asio::io_context context;
    asio::local::stream_protocol::socket socket(context);
    socket.assign(asio::local::stream_protocol(), peer.take_socket());
    // The stream's socket is bound to `context`, so the context is declared first and outlives the
    // client, and run_task below is given that same context to drive the socket's waits.
    MobileBackup2Client client{DeviceConnection("tarnik-import", core::async::unix_stream(std::move(socket))), {}};
    auto result = run_task(context, c.run(client));
    // This has to come before the wait: the peer can only tell that the host wrote nothing more
    // once it sees the end of the stream.
    client.connection.take_stream().reset();  // closes the host's end
    EXPECT_EQ(peer.wait(), 0);

    EXPECT_EQ(client.protocol_version, c.version);
    if (std::string(c.error).empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(result) << result.error().text();
      continue;
    }
    ASSERT_FALSE(result);
    const LinkError& error = result.error();
    // For an UnexpectedResponse the table holds the bare `what`; text() would put "unexpected
    // response from device: " in front of it. Other errors are compared by their full text.
    if (error.is<LinkError::UnexpectedResponse>()) EXPECT_EQ(error.get<LinkError::UnexpectedResponse>()->what, c.error);
    else EXPECT_EQ(error.text(), c.error);
    if (c.socket_kind) {
      ASSERT_TRUE(error.is<LinkError::Socket>());
      EXPECT_EQ(error.get<LinkError::Socket>()->error.kind(), *c.socket_kind);
    }
  }
}

// Builds a frame independently of write_binary_plist, so the reading tests do not depend on the
// writer. The value must be encodable, as the result is dereferenced at once. A body of 300 bytes,
// for example, gets the prefix 00 00 01 2C.
std::vector<std::uint8_t> frame_of(const Value& value) {
  auto body = *core::plist::write_binary(value);
  std::vector<std::uint8_t> frame(4);
  core::write_be(frame.data(), static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

MobileBackup2Client client_over(std::unique_ptr<core::async::ByteStream> stream) {
  return {DeviceConnection("tarnik-import", std::move(stream)), std::nullopt};
}

TEST(DeviceLink, LengthsAboveTheLimitAreRefusedBeforeTheBodyIsRead) {
  struct Case {
    std::uint32_t length;
    const char* error;
  };
  const Case cases[] = {
      {536'870'913, "unexpected response from device: a DL message claimed 536870913 bytes, more than the 536870912 allowed"},
      {UINT32_MAX, "unexpected response from device: a DL message claimed 4294967295 bytes, more than the 536870912 allowed"},
      // At the limit the length is taken and the body read, which here ends early.
      {536'870'912, "device socket io failed"},
  };
  for (const auto& c : cases) {
    // Four bytes for the length, overwritten on the next line, and 1000 bytes of filler as the
    // start of a body.
    std::vector<std::uint8_t> input(4 + 1000, 0xAB);
    core::write_be(input.data(), c.length);
    auto stream = std::make_unique<MemoryStream>(input);
    // Moving the unique_ptr into the connection does not move the stream object, so this reference
    // stays valid while the connection holds it.
    MemoryStream& memory = *stream;
    DeviceConnection connection("tarnik-import", std::move(stream));
    auto message = run_task(read_dl_message(connection));
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().text(), c.error);
    // A refused length leaves the position at 4, just after the prefix. At exactly 536870912 the
    // reader goes on and consumes all 1004 bytes before it meets the end.
    EXPECT_EQ(memory.position(), c.length > kMaxFrameBody ? 4u : input.size());
  }
}

TEST(DeviceLink, FramesSplitAcrossReadsAndLargerThanOneBufferStep) {
  // The data is 3 * 1048576 + 17 = 3145745 bytes, so with growth of at most 1 MiB at a time the
  // body buffer has to grow at least four times, the last time by less than a full step.
  Array big{Value("DLMessageUploadFiles"), Value(core::plist::Data(3 * kFrameBufferStep + 17, 0x5A))};
  Array small{Value("DLMessageDeviceReady")};
  std::vector<std::uint8_t> input = frame_of(Value(big));
  auto second = frame_of(Value(small));
  // The second frame follows without a gap, so reading the first must stop exactly at its end; one
  // byte too many or too few would spoil the next length.
  input.insert(input.end(), second.begin(), second.end());
  for (std::size_t piece : {std::size_t{1} << 12, std::size_t{1} << 20, SIZE_MAX}) {
    DeviceConnection connection("tarnik-import", std::make_unique<MemoryStream>(input, piece));
    auto first = run_task(read_dl_message(connection));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(Value(first->message), Value(big));
    auto next = run_task(read_dl_message(connection));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->name, "DLMessageDeviceReady");
  }
  // A length split across four one-byte reads.
  DeviceConnection one_byte("tarnik-import", std::make_unique<MemoryStream>(second, 1));
  auto split = run_task(read_dl_message(one_byte));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->name, "DLMessageDeviceReady");
}

TEST(DeviceLink, RawBytesGoInPiecesOfAtMost64KiBThenOneFlush) {
  std::vector<std::uint8_t> bytes(200'000);
  // The count runs in int and each store keeps the low eight bits, so byte 300 holds 44.
  std::iota(bytes.begin(), bytes.end(), 0);
  auto stream = std::make_unique<MemoryStream>(std::span<const std::uint8_t>());
  MemoryStream& memory = *stream;
  DeviceConnection connection("tarnik-import", std::move(stream));
  ASSERT_TRUE(run_task(write_raw(connection, bytes)));
  // 3 * 65536 = 196608, which leaves 3392 of the 200000 bytes for the last piece.
  EXPECT_EQ(memory.write_sizes(), (std::vector<std::size_t>{65'536, 65'536, 65'536, 3'392}));
  EXPECT_EQ(memory.flushes(), std::vector<std::size_t>{4});  // one flush, after the fourth write
  EXPECT_EQ(memory.written(), bytes);
}

TEST(DeviceConnection, WithoutAStreamEveryOperationFailsAndTouchesNothing) {
  std::vector<std::uint8_t> input = frame_of(Value(Array{Value("DLMessageVersionExchange")}));
  MobileBackup2Client client = client_over(std::make_unique<MemoryStream>(input));
  client.connection.set_udid("00008030-ab");
  // The test keeps the stream alive here while the connection has none, so it can check afterwards
  // that no operation read from it or wrote to it.
  auto taken = client.connection.take_stream();
  auto& memory = static_cast<MemoryStream&>(*taken);

  auto no_stream = [](Expected<void, LinkError> result) {
    return !result && result.error().is<LinkError::NoEstablishedConnection>();
  };
  auto read = run_task(read_dl_message(client.connection));
  EXPECT_TRUE(!read && read.error().is<LinkError::NoEstablishedConnection>());
  EXPECT_TRUE(no_stream(run_task(version_exchange(client))));
  EXPECT_TRUE(no_stream(run_task(write_binary_plist(client.connection, Value(Array{})))));
  EXPECT_TRUE(no_stream(run_task(write_raw(client.connection, input))));
  EXPECT_TRUE(no_stream(run_task(send_status_response(client.connection, 0, std::nullopt, std::nullopt))));
  EXPECT_TRUE(no_stream(run_task(send_process_message(client.connection, "Hello", std::nullopt))));
  EXPECT_EQ(memory.position(), 0u);
  EXPECT_TRUE(memory.written().empty());
  EXPECT_EQ(client.connection.udid(), "00008030-ab");
  EXPECT_EQ(client.connection.label(), "tarnik-import");

  // With the stream back, the same connection reads the frame from its first byte, which shows
  // that the failed calls did not make it unusable.
  client.connection.put_stream(std::move(taken));
  auto after = run_task(read_dl_message(client.connection));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->name, "DLMessageVersionExchange");
}

TEST(DeviceConnection, DroppingItClosesTheSocket) {
  asio::io_context context;
  asio::local::stream_protocol::socket ours(context), peer(context);
  asio::local::connect_pair(ours, peer);
  {
    DeviceConnection connection("tarnik-import", core::async::unix_stream(std::move(ours)));
  }
  std::uint8_t byte;
  std::error_code error;
  // Nothing is ever written to this pair, so the read can finish only because the other end
  // closed. Were the socket still open, the test would block here instead of failing.
  peer.read_some(asio::buffer(&byte, 1), error);
  EXPECT_EQ(error, asio::error::eof);
}

}  // namespace
}  // namespace tarnik::link
