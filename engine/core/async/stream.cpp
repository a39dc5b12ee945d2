/*
 * Adapts connected sockets to ByteStream and builds the whole-buffer helpers on its partial reads
 * and writes. Failures travel as IoError values: CO_TRY passes them up, and io_error_of translates
 * the error codes of Asio. A read of 0 bytes means the end of the stream, which the helpers turn
 * into an unexpected end when they still need bytes. The helpers loop because one read or write
 * may move less than asked.
 */
#include "engine/core/async/stream.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarnik::core::async {
namespace {

// Makes an awaited operation give its error code as part of a tuple instead of throwing it.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

template <class Protocol>
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(typename Protocol::socket socket) : socket_(std::move(socket)) {}

  Task<Expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) override {
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAsTuple);
    // The peer's orderly end is no failure here: it becomes the 0 that readers take as the end.
    if (error == asio::error::eof) co_return 0;
    if (error) co_return unexpected(io_error_of(error));
    co_return n;
  }

  Task<Expected<std::size_t, IoError>> write_some(std::span<const std::uint8_t> bytes) override {
    auto [error, n] = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()), kAsTuple);
    if (error) co_return unexpected(io_error_of(error));
    co_return n;
  }

  // A socket holds nothing back.
  Task<Expected<void, IoError>> flush() override { co_return Expected<void, IoError>(); }

  Task<Expected<void, IoError>> shutdown() override {
    std::error_code error;
    // Closes the sending side only, so what the peer still sends can be read.
    socket_.shutdown(asio::socket_base::shutdown_send, error);
    if (error) co_return unexpected(io_error_of(error));
    co_return Expected<void, IoError>();
  }

 private:
  typename Protocol::socket socket_;
};

template <class Protocol>
Task<Expected<std::unique_ptr<ByteStream>, IoError>> connect(typename Protocol::endpoint endpoint) {
  // The socket lives on the executor of the awaiting coroutine, so its completions run there.
  typename Protocol::socket socket(co_await asio::this_coro::executor);
  auto [error] = co_await socket.async_connect(endpoint, kAsTuple);
  if (error) co_return unexpected(io_error_of(error));
  co_return std::make_unique<SocketStream<Protocol>>(std::move(socket));
}

}  // namespace

// Default for streams with no buffer of their own to lend: the view is the filled front of
// `scratch` and lasts only as long as that memory does.
Task<Expected<std::span<const std::uint8_t>, IoError>> ByteStream::read_view(std::span<std::uint8_t> scratch) {
  CO_TRY(auto n, co_await read_some(scratch));
  co_return std::span<const std::uint8_t>(scratch.first(n));
}

Task<Expected<void, IoError>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    CO_TRY(auto n, co_await stream.read_some(buffer));
    if (n == 0) co_return unexpected(IoError::unexpected_eof("the stream ended early"));
    buffer = buffer.subspan(n);
  }
  co_return Expected<void, IoError>();
}

Task<Expected<void, IoError>> write_all(ByteStream& stream, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    CO_TRY(auto n, co_await stream.write_some(bytes));
    // Without this, a stream that keeps taking nothing would make the loop spin forever.
    if (n == 0) co_return unexpected(IoError::of_kind(IoError::Kind::WriteZero, "the stream took no bytes"));
    bytes = bytes.subspan(n);
  }
  co_return Expected<void, IoError>();
}

// Reads and drops exactly `count` bytes; with 10 to drop and a scratch of 4, the pieces are 4, 4
// and 2. `scratch` must not be empty unless `count` is 0, since empty pieces would never bring the
// count down.
Task<Expected<void, IoError>> discard(ByteStream& stream, std::uint64_t count, std::span<std::uint8_t> scratch) {
  while (count > 0) {
    auto piece = scratch.first(static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size())));
    CO_TRY_VOID(co_await read_exact(stream, piece));
    count -= piece.size();
  }
  co_return Expected<void, IoError>();
}

Task<Expected<std::vector<std::uint8_t>, IoError>> read_body(ByteStream& stream, std::size_t length,
                                                              std::size_t first_step) {
  // `body` holds `filled` bytes read so far; it is enlarged only once they fill it.
  std::vector<std::uint8_t> body;
  std::size_t filled = 0;
  while (filled < length) {
    // Memory grows with the bytes that really arrive, not with the announced length: for a length
    // of 10 and a first step of 4 the sizes are 4, 8, 10. `first_step` must be above 0, or the
    // first read gets an empty span and its 0 passes for the end.
    if (filled == body.size()) body.resize(std::min(length, std::max(2 * filled, first_step)));
    CO_TRY(auto n, co_await stream.read_some(std::span(body).subspan(filled)));
    if (n == 0) co_return unexpected(IoError::unexpected_eof("the stream ended early"));
    filled += n;
  }
  co_return body;
}

Task<Expected<LengthPrefixed, IoError>> read_length_prefixed(ByteStream& stream, std::uint32_t limit,
                                                             std::size_t first_step) {
  LengthPrefixed read;
  CO_TRY(read.length, co_await read_big_endian<std::uint32_t>(stream));
  // An excessive length is returned as a success with an empty body, and the body's bytes are
  // still in the stream. The caller has to compare the length with its limit before using either.
  if (read.length > limit) co_return read;
  CO_TRY(read.body, co_await read_body(stream, read.length, first_step));
  co_return read;
}

IoError io_error_of(const std::error_code& error) {
  // Asio reports errno values in a system category of its own.
  if (error.category() == asio::system_category() || error.category() == std::system_category() ||
      error.category() == std::generic_category())
    return IoError::os_error(error.value());
  // Asio's end of stream belongs to none of the categories above, so it needs a case of its own.
  if (error == asio::error::eof) return IoError::unexpected_eof("the stream ended early");
  return IoError::other(error.message());
}

std::unique_ptr<ByteStream> unix_stream(asio::local::stream_protocol::socket socket) {
  return std::make_unique<SocketStream<asio::local::stream_protocol>>(std::move(socket));
}

std::unique_ptr<ByteStream> tcp_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<SocketStream<asio::ip::tcp>>(std::move(socket));
}

Task<Expected<std::unique_ptr<ByteStream>, IoError>> connect_unix(std::string path) {
  asio::local::stream_protocol::endpoint endpoint;
  try {
    // Setting the path throws when it is too long; catching that keeps this failure a returned
    // value like the others.
    endpoint.path(path);
  } catch (const asio::system_error& error) {  // a path longer than a socket address holds
    co_return unexpected(io_error_of(error.code()));
  }
  co_return co_await connect<asio::local::stream_protocol>(endpoint);
}

Task<Expected<std::unique_ptr<ByteStream>, IoError>> connect_tcp(asio::ip::tcp::endpoint endpoint) {
  return connect<asio::ip::tcp>(endpoint);
}

}  // namespace tarnik::core::async
