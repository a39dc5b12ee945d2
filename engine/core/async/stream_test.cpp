/*
 * Exercises socket-backed streams over real sockets: a connected Unix pair for bulk transfer and
 * for failures, then listeners on a temporary path and a loopback port for connecting. Peers run
 * as detached coroutines on the same context as the task whose result run_task hands back, so both
 * sides advance in turn. The lambdas that capture are named locals, because their coroutines reach
 * the test's variables through the closure, which must outlive them.
 */
#include "engine/core/async/stream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/local/connect_pair.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <vector>

#include "tests/support/run_task.hpp"

namespace tarnik::core::async {
namespace {

using test_support::run_task;
namespace fs = std::filesystem;

// Builds the expected text from strerror, so the comparison follows the platform's own wording for
// the errno.
std::string os_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

// The context is declared first because both sockets are built on it and must be destroyed before
// it. Tests move the sockets into streams declared after the pair, which keeps that order.
struct SocketPair {
  asio::io_context context;
  asio::local::stream_protocol::socket ours{context}, peer{context};
  SocketPair() { asio::local::connect_pair(ours, peer); }
};

TEST(SocketStream, WritesAndReadsWholeBuffersAndShutsDown) {
  SocketPair pair;
  auto stream = unix_stream(std::move(pair.ours));
  auto other = unix_stream(std::move(pair.peer));
  std::vector<std::uint8_t> sent(300000);
  // The values wrap at 256, so the last byte is 299999 mod 256 = 223; a lost or shifted chunk
  // would show up in the comparison.
  std::iota(sent.begin(), sent.end(), 0);
  std::vector<std::uint8_t> got(sent.size());
  auto writer = [&]() -> Task<void> {
    EXPECT_TRUE(co_await write_all(*stream, sent));
    EXPECT_TRUE(co_await stream->flush());
    EXPECT_TRUE(co_await stream->shutdown());
  };
  auto reader = [&]() -> Task<Expected<std::size_t, IoError>> {
    EXPECT_TRUE(co_await read_exact(*other, got));
    std::uint8_t more;
    // Everything sent has been read by now, so this read can only finish once the writer's
    // shutdown arrives, and it then gives 0.
    co_return co_await other->read_some({&more, 1});
  };
  // Writer and reader have to overlap: a body this size may not fit in the socket's buffer, and
  // the writer then waits until the reader drains it.
  asio::co_spawn(pair.context, writer(), asio::detached);
  auto after_end = run_task(pair.context, reader());
  EXPECT_EQ(got, sent);
  ASSERT_TRUE(after_end);
  EXPECT_EQ(*after_end, 0u);  // the peer shut its side
}

TEST(SocketStream, EndsAndFailuresCarryTheirKinds) {
  SocketPair pair;
  auto stream = unix_stream(std::move(pair.ours));
  std::uint8_t three[3] = {1, 2, 3};
  // Two of the three bytes wanted are queued before the close. They stay readable, so read_exact
  // gets both and then meets the end of the stream.
  asio::write(pair.peer, asio::buffer(three, 2));
  pair.peer.close();
  auto body = [&]() -> Task<std::pair<Expected<void, IoError>, Expected<void, IoError>>> {
    auto cut = co_await read_exact(*stream, three);
    // Runs although the read failed, since each result is kept rather than propagated. With the
    // peer's end closed, the write fails with EPIPE.
    auto broken = co_await write_all(*stream, three);
    co_return std::pair(cut, broken);
  };
  auto [cut, broken] = run_task(pair.context, body());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), IoError::Kind::UnexpectedEof);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), IoError::Kind::BrokenPipe);
  EXPECT_EQ(broken.error().error_number(), EPIPE);
  EXPECT_EQ(broken.error().text(), os_text(EPIPE));
}

TEST(SocketStream, ConnectsOverUnixAndTcp) {
  asio::io_context context;
  // The process id keeps concurrent runs apart. A file left at this path would make the bind below
  // fail, hence the removal first.
  fs::path path = fs::temp_directory_path() / ("tarnik-stream-" + std::to_string(::getpid()));
  fs::remove(path);
  asio::local::stream_protocol::acceptor unix_listener(context, path.string());
  // Port 0 lets the system choose a free port; the endpoint is read back while the listener is
  // open and is used again after it closes.
  asio::ip::tcp::acceptor tcp_listener(context, {asio::ip::make_address("127.0.0.1"), 0});
  auto tcp_at = tcp_listener.local_endpoint();

  auto echo_one = [](auto& listener) -> Task<void> {
    auto socket = co_await listener.async_accept(asio::use_awaitable);
    std::uint8_t byte;
    co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(&byte, 1), asio::use_awaitable);
  };
  // Owns the stream by value, so the connection closes when the coroutine's frame is destroyed. A
  // failed connect counts as a failed round trip.
  auto round_trip = [](Expected<std::unique_ptr<ByteStream>, IoError> stream, std::uint8_t byte) -> Task<bool> {
    if (!stream) co_return false;
    std::uint8_t back = 0;
    if (!co_await write_all(**stream, {&byte, 1})) co_return false;
    if (!co_await read_exact(**stream, {&back, 1})) co_return false;
    co_return back == byte;
  };
  auto body = [&]() -> Task<bool> {
    auto over_unix = co_await connect_unix(path.string());
    bool unix_ok = co_await round_trip(std::move(over_unix), 7);
    auto over_tcp = co_await connect_tcp(tcp_at);
    bool tcp_ok = co_await round_trip(std::move(over_tcp), 9);
    co_return unix_ok && tcp_ok;
  };
  asio::co_spawn(context, echo_one(unix_listener), asio::detached);
  asio::co_spawn(context, echo_one(tcp_listener), asio::detached);
  EXPECT_TRUE(run_task(context, body()));
  // Closing a Unix listener leaves its file behind. Removing it here also makes the next connect
  // fail with ENOENT.
  fs::remove(path);

  auto missing = run_task(connect_unix(path.string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::NotFound);
  EXPECT_EQ(missing.error().text(), os_text(ENOENT));
  EXPECT_FALSE(run_task(connect_unix(std::string(200, 'a'))));  // longer than a socket address holds

  // A port nobody listens on any more refuses the connection.
  tcp_listener.close();
  auto refused = run_task(connect_tcp(tcp_at));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoError::Kind::ConnectionRefused);
}

}  // namespace
}  // namespace tarnik::core::async
