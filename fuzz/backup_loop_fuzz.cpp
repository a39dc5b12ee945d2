// Input: a mode byte, then the bytes a phone sends during a backup. Bits 0-2 of the mode (k) make each
// read of the stream give at most 4^k bytes (1 to 16,384). The message loop serves them against a
// delegate that only counts; it must end (with the phone's final dictionary, nothing or a LinkError)
// having handed the writer no piece longer than 64 KiB, whatever lengths the bytes announce.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>

#include "engine/core/async/memory_stream.hpp"
#include "engine/device-link/backup_loop.hpp"
#include "tests/support/recording_delegate.hpp"

namespace {

using namespace tarnik;

link::Task<void> serve(link::DeviceConnection& connection, test_support::CountingDelegate& delegate, bool& ended) {
  auto result = co_await link::process_backup_messages(connection, "/fuzz/backup", delegate);
  (void)result;
  ended = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static asio::io_context context;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  std::size_t piece = std::size_t{1} << (2 * (data[0] & 7));
  link::DeviceConnection connection("tarnik-import", std::make_unique<core::async::MemoryStream>(input, piece));
  test_support::CountingDelegate delegate;
  bool ended = false;
  asio::co_spawn(context, serve(connection, delegate, ended), asio::detached);
  context.restart();
  context.run();
  if (!ended || delegate.largest_write > link::kRawPiece) std::abort();
  return 0;
}
