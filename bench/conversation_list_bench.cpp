// Lists the conversations of a generated store (bench/conversation_list_store.hpp): 1,000,000
// messages, or the count given as the first argument. Reports the time of the list's message index
// and of the whole listing, and the peak resident memory while listing (the kernel's high-water
// mark, reset just before).
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/conversation_list_store.hpp"
#include "bench/peak_memory.hpp"
#include "engine/core/sqlite_memory.hpp"
#include "engine/messages/conversations.hpp"
#include "engine/messages/message_index.hpp"

namespace {

using tarnik::bench::reset_peak;
using tarnik::bench::status_mb;

// Wall and CPU seconds since `start`: the CPU time is the steadier figure on a busy machine.
struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  std::clock_t cpu = std::clock();
  double wall_seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(); }
  double cpu_seconds() const { return double(std::clock() - cpu) / CLOCKS_PER_SEC; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnik;
  const long messages = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1'000'000;
  if (messages < 1) return 2;
  core::install_sqlite_memory();
  messages::StoreSources sources = bench::conversation_list_sources(messages);
  if (const char* dump = std::getenv("TARNIK_BENCH_DUMP")) test_support::write_file(dump, sources.sms_db_bytes);
  std::printf("store of %zu bytes\n", sources.sms_db_bytes.size());
  auto store = messages::open_store(std::move(sources), 44);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().text().c_str());
    return 1;
  }
  const double resident = status_mb("VmRSS");
  reset_peak();
  {
    Clock clock;
    auto index = messages::index_all_chat_messages(*store);
    std::printf("of which the message index: %.3f s (%.3f s CPU)\n", clock.wall_seconds(), clock.cpu_seconds());
  }
  for (int round = 0; round < 3; ++round) {
    Clock clock;
    auto rows = messages::list_conversation_rows(*store);
    if (!rows) return 1;
    std::printf("list_conversation_rows: %zu rows in %.3f s (%.3f s CPU)\n", rows->size(), clock.wall_seconds(),
                clock.cpu_seconds());
  }
  std::printf("peak memory while listing %.0f MB (%.0f MB resident before)\n", status_mb("VmHWM"), resident);
  return 0;
}
