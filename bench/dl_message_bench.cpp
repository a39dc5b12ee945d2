// read_dl_message over a stream in memory of typical DeviceLink frames (status responses, upload and
// download requests, process messages), binary and XML. The frames are the files that
// bench/dl_message_bench.py writes into TARNIK_DL_FRAMES_DIR, which also times plistlib on them;
// bench/run-dl-message-bench runs both.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/core/async/memory_stream.hpp"
#include "engine/device-link/device_link.hpp"

namespace {

using namespace tarnik;
using namespace tarnik::link;

std::vector<std::uint8_t> frames(const std::string& name) {
  const char* dir = std::getenv("TARNIK_DL_FRAMES_DIR");
  if (dir == nullptr) return {};
  std::ifstream in(std::string(dir) + "/frames." + name, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Task<void> read_all(DeviceConnection& connection, std::int64_t& count) {
  for (;;) {
    auto message = co_await read_dl_message(connection);
    if (!message) co_return;
    ++count;
  }
}

void BM_ReadDlMessage(benchmark::State& state, const std::string& name) {
  auto input = frames(name);
  if (input.empty()) {
    state.SkipWithError("set TARNIK_DL_FRAMES_DIR (bench/run-dl-message-bench does)");
    return;
  }
  asio::io_context context;
  std::int64_t messages = 0;
  for (auto _ : state) {
    DeviceConnection connection("tarnik-import", std::make_unique<core::async::MemoryStream>(input));
    asio::co_spawn(context, read_all(connection, messages), asio::detached);
    context.restart();
    context.run();
  }
  state.SetItemsProcessed(messages);
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_ReadDlMessage, binary, std::string("bin"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadDlMessage, xml, std::string("xml"))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
