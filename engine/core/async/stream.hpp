// ByteStream: an asynchronous duplex byte stream (read, write, flush, shut down) behind one interface,
// so that a Unix-domain or TCP socket and the streams that wrap one (TLS, a tap that watches the read
// side) are interchangeable. Failures are I/O errors: a system error keeps its errno and kind, with
// the text "<system message> (os error N)".
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "engine/core/async/task.hpp"
#include "engine/core/bytes.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"

namespace tarnik::core::async {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into `buffer` (not empty) and gives how many; 0 at the end of the stream.
  virtual Task<Expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Reads at least one byte, at most `scratch.size()` (not empty), and gives a view of them; an empty
  // view at the end of the stream. A stream holding bytes it has read ahead lends them from its own
  // buffer, the view then valid until the stream is next used; any other reads into `scratch`, as
  // read_some does, and the view is the start of `scratch`.
  virtual Task<Expected<std::span<const std::uint8_t>, IoError>> read_view(std::span<std::uint8_t> scratch);
  // Writes some of `bytes` (not empty) and gives how many.
  virtual Task<Expected<std::size_t, IoError>> write_some(std::span<const std::uint8_t> bytes) = 0;
  // Sends on whatever the stream holds back.
  virtual Task<Expected<void, IoError>> flush() = 0;
  // Ends the writing side; the peer reads the end of the stream.
  virtual Task<Expected<void, IoError>> shutdown() = 0;
};

// Fills `buffer`; a stream that ends first gives an error of the unexpected-end-of-file kind.
Task<Expected<void, IoError>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer);
// Writes every byte; a write that takes none gives an error of the write-zero kind.
Task<Expected<void, IoError>> write_all(ByteStream& stream, std::span<const std::uint8_t> bytes);

// What a reader of a format takes from a stream. A stream that ends early gives an error of the
// unexpected-end-of-file kind, as read_exact does.

// An unsigned big-endian integer of T's width.
template <class T>
  requires std::is_unsigned_v<T>
Task<Expected<T, IoError>> read_big_endian(ByteStream& stream) {
  std::uint8_t bytes[sizeof(T)];
  CO_TRY_VOID(co_await read_exact(stream, bytes));
  co_return *core::read_be<T>(bytes, 0);
}
// Reads and drops `count` bytes, at most `scratch.size()` (not empty) at a time, into `scratch`.
Task<Expected<void, IoError>> discard(ByteStream& stream, std::uint64_t count, std::span<std::uint8_t> scratch);
// Reads `length` bytes into a buffer that grows as they arrive: `first_step` bytes (or `length`,
// when less), then twice what has arrived, never beyond `length`. A length a peer claims costs
// memory only as its bytes come.
Task<Expected<std::vector<std::uint8_t>, IoError>> read_body(ByteStream& stream, std::size_t length,
                                                              std::size_t first_step);
// A body behind its length, 4 bytes big-endian: the length, and the body read as read_body reads it
// when the length is at most `limit`; above it, none, and nothing of the body is read.
struct LengthPrefixed {
  std::uint32_t length = 0;
  std::optional<std::vector<std::uint8_t>> body;
};
Task<Expected<LengthPrefixed, IoError>> read_length_prefixed(ByteStream& stream, std::uint32_t limit,
                                                             std::size_t first_step);

// The I/O error of a failed socket operation: a system error (os_error form) for an errno, else the
// error's own message.
IoError io_error_of(const std::error_code& error);

std::unique_ptr<ByteStream> unix_stream(asio::local::stream_protocol::socket socket);
std::unique_ptr<ByteStream> tcp_stream(asio::ip::tcp::socket socket);

// Connects on the calling task's executor.
Task<Expected<std::unique_ptr<ByteStream>, IoError>> connect_unix(std::string path);
Task<Expected<std::unique_ptr<ByteStream>, IoError>> connect_tcp(asio::ip::tcp::endpoint endpoint);

}  // namespace tarnik::core::async
