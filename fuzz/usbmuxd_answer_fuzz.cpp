// Input: a mode byte, then the bytes usbmuxd answers with. Bits 0-1 of the mode choose the request
// whose answer they are (ListDevices, ReadPairRecord, ReadBUID, Connect); bits 2-4 (k) make each read
// give at most 4^k bytes. The bytes after the mode are also decoded as a NetworkAddress, which is
// either an address kind or an UnexpectedResponse; a refused answer is a LinkError, never a crash.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>

#include "engine/core/async/memory_stream.hpp"
#include "engine/device-link/usbmuxd.hpp"

namespace {

using namespace tarnik;
using namespace tarnik::link;

Task<void> answer(UsbmuxdChannel channel, int request) {
  switch (request) {
    case 0: {
      auto devices = co_await list_devices(std::move(channel));
      (void)devices;
      co_return;
    }
    case 1: {
      auto record = co_await read_pair_record(std::move(channel), "00008030-A");
      (void)record;
      co_return;
    }
    case 2: {
      auto buid = co_await read_buid(std::move(channel));
      (void)buid;
      co_return;
    }
    default: {
      auto stream = co_await connect_device_port(std::move(channel), 1, 62078);
      (void)stream;
      co_return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static asio::io_context context;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  core::plist::Data address(input.begin(), input.end());
  auto decoded = network_connection(&address);
  if (!decoded && !decoded.error().is<LinkError::UnexpectedResponse>()) std::abort();

  std::size_t piece = std::size_t{1} << (2 * ((data[0] >> 2) & 7));
  UsbmuxdChannel channel(std::make_unique<core::async::MemoryStream>(input, piece), 0);
  asio::co_spawn(context, answer(std::move(channel), data[0] & 3), asio::detached);
  context.restart();
  context.run();
  return 0;
}
