// Input: a mode byte, then the bytes a phone sends on a DeviceLink stream. Bit 0 of the mode runs the
// version exchange over them instead of reading messages one after another; bits 1-3 (k) make each
// read of the stream give at most 4^k bytes (1 to 16,384), so frames arrive split in many ways. Every
// message read must be an array whose first element is its name.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>

#include "engine/core/async/memory_stream.hpp"
#include "engine/device-link/device_link.hpp"

namespace {

using namespace tarnik;
using namespace tarnik::link;

Task<void> read_all(DeviceConnection& connection) {
  for (;;) {
    auto message = co_await read_dl_message(connection);
    if (!message) co_return;
    if (message->message.empty() || message->message.front().string() == nullptr ||
        *message->message.front().string() != message->name)
      std::abort();
  }
}

Task<void> exchange(MobileBackup2Client& client) {
  auto exchanged = co_await version_exchange(client);
  if (exchanged.has_value() != client.protocol_version.has_value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static asio::io_context context;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  std::size_t piece = std::size_t{1} << (2 * ((data[0] >> 1) & 7));
  MobileBackup2Client client{DeviceConnection("tarnik-import", std::make_unique<core::async::MemoryStream>(input, piece)),
                             std::nullopt};
  if (data[0] & 1) asio::co_spawn(context, exchange(client), asio::detached);
  else asio::co_spawn(context, read_all(client.connection), asio::detached);
  context.restart();
  context.run();
  return 0;
}
