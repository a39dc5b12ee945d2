// Opens DIR/sms.db with DIR/sms.db-wal as a store once and reports the time of each stage and the
// process's peak memory. Run through bench/run-store-open-bench.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/core/sqlite_memory.hpp"
#include "engine/messages/store.hpp"

namespace {

// Reads a file into a buffer with `spare` bytes of room behind it.
std::vector<std::uint8_t> slurp(const std::filesystem::path& p, std::size_t spare = 0) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(std::filesystem::file_size(p) + spare);
  bytes.resize(std::filesystem::file_size(p));
  std::ifstream in(p, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: store_open_bench DIR\n");
    return 2;
  }
  tarnik::core::install_sqlite_memory();
  std::filesystem::path dir = argv[1];
  auto start = std::chrono::steady_clock::now();
  tarnik::messages::StoreSources sources;
  // Room for the pages the log may add, as the backup opening leaves it.
  sources.sms_db_bytes = slurp(dir / "sms.db", std::filesystem::file_size(dir / "sms.db-wal"));
  sources.sms_db_wal_bytes = slurp(dir / "sms.db-wal");
  double read_seconds = seconds_since(start);

  start = std::chrono::steady_clock::now();
  auto store = tarnik::messages::open_store(std::move(sources), 1);
  double open_seconds = seconds_since(start);
  if (!store) {
    std::fprintf(stderr, "open failed: %s\n", store.error().text().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("read files %.2f s; open_store %.2f s (image %llu bytes, %llu frames applied, quick_check: %s); "
              "peak memory %.0f MB\n",
              read_seconds, open_seconds, static_cast<unsigned long long>(store->image_bytes),
              static_cast<unsigned long long>(store->sms_db_wal_replay->frames_applied), store->quick_check.c_str(),
              usage.ru_maxrss / 1024.0);
  return 0;
}
