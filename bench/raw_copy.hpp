// The anchor of the benchmarks that move a phone's bytes: the same number of bytes written from one
// buffer into a Unix socket pair and read on the other end through the engine's asynchronous stream,
// in reads as large as the reading's own (its read-ahead's), and dropped.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/core/async/read_ahead.hpp"
#include "engine/core/async/stream.hpp"
#include "tests/support/run_task.hpp"

namespace tarnik::bench {

// Reads `stream` to its end in reads of the read-ahead's size; answers the bytes read.
inline core::async::Task<std::uint64_t> drain(core::async::ByteStream& stream) {
  std::vector<std::uint8_t> buffer(core::async::kReadAhead);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n || *n == 0) co_return total;
    total += *n;
  }
}

struct RawCopy {
  double seconds = -1;     // -1 when no socket pair could be made
  std::uint64_t bytes = 0;  // what arrived
};

inline RawCopy raw_socket_copy(std::uint64_t size) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  asio::io_context context;
  asio::local::stream_protocol::socket socket(context);
  socket.assign(asio::local::stream_protocol(), ends[0]);
  auto stream = core::async::unix_stream(std::move(socket));
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([fd = ends[1], size] {
    std::vector<std::uint8_t> buffer(256 * 1024, 0x5A);
    for (std::uint64_t sent = 0; sent < size;) {
      ssize_t n = ::send(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), size - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  });
  std::uint64_t bytes = test_support::run_task(context, drain(*stream));
  writer.join();
  return RawCopy{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), bytes};
}

}  // namespace tarnik::bench
