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
#include <span>
#include <string>
#include <system_error>

#include "engine/core/async/task.hpp"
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

// The I/O error of a failed socket operation: a system error (os_error form) for an errno, else the
// error's own message.
IoError io_error_of(const std::error_code& error);

std::unique_ptr<ByteStream> unix_stream(asio::local::stream_protocol::socket socket);
std::unique_ptr<ByteStream> tcp_stream(asio::ip::tcp::socket socket);

// Connects on the calling task's executor.
Task<Expected<std::unique_ptr<ByteStream>, IoError>> connect_unix(std::string path);
Task<Expected<std::unique_ptr<ByteStream>, IoError>> connect_tcp(asio::ip::tcp::endpoint endpoint);

}  // namespace tarnik::core::async
