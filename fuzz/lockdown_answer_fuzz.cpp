// Input: a mode byte, then the bytes a phone's lockdown service sends. Bits 0-2 of the mode (k) make
// each read of the stream give at most 4^k bytes (1 to 16,384). Answers are read one after another
// until one fails; an answer handed back never holds an error, and an error answer always maps.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>

#include "engine/core/async/memory_stream.hpp"
#include "engine/device-link/lockdown.hpp"

namespace {

using namespace tarnik;
using namespace tarnik::link;

Task<void> read_all(DeviceConnection& connection) {
  for (;;) {
    auto answer = co_await read_plist_answer(connection);
    if (!answer) co_return;
    if (answer->contains("Error") || lockdown_answer_error(*answer)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static asio::io_context context;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  std::size_t piece = std::size_t{1} << (2 * (data[0] & 7));
  DeviceConnection connection("tarnik-import", std::make_unique<core::async::MemoryStream>(input, piece));
  asio::co_spawn(context, read_all(connection), asio::detached);
  context.restart();
  context.run();
  return 0;
}
