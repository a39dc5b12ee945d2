// Read and write of a binary property list of about 1 MB, on two samples of the same values: the
// file Python's plistlib writes of them (named by TARNIK_PLIST_SAMPLE: bench/plist_bench.py writes
// it, sharing every repeated value) and the one our own writer makes (written whole, each value where
// it is used). bench/run-plist-bench times plistlib reading both.
//
//   plist_bench --write-own-sample PATH   writes our writer's sample to PATH and stops
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/core/plist/plist.hpp"

namespace {

using namespace tarnik::core::plist;

Value make_sample() {
  Array records;
  for (int i = 0; i < 10000; ++i) {
    Dictionary d;
    d.insert("Name", "record number " + std::to_string(i));
    d.insert("Size", static_cast<std::int64_t>(i) * 4096);
    d.insert("Flag", i % 2 == 0);
    d.insert("When", Date{700000000.0 + i});
    d.insert("Blob", Data(100, static_cast<std::uint8_t>(i)));
    d.insert("Tags", Array{Value("a"), Value("b\xC3\xA9"), Value(i)});
    records.push_back(std::move(d));
  }
  Dictionary top;
  top.insert("Records", std::move(records));
  return top;
}

const std::vector<std::uint8_t>& own_sample() {
  static const std::vector<std::uint8_t> bytes = *write_binary(make_sample());
  return bytes;
}

// plistlib's sample; empty when TARNIK_PLIST_SAMPLE names none.
const std::vector<std::uint8_t>& plistlib_sample() {
  static const std::vector<std::uint8_t> bytes = [] {
    const char* path = std::getenv("TARNIK_PLIST_SAMPLE");
    if (path == nullptr) return std::vector<std::uint8_t>();
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

const std::vector<std::uint8_t>& sample(bool plistlib) { return plistlib ? plistlib_sample() : own_sample(); }

void BM_ReadBinary(benchmark::State& state, bool plistlib) {
  const auto& bytes = sample(plistlib);
  if (bytes.empty()) {
    state.SkipWithError("set TARNIK_PLIST_SAMPLE (bench/run-plist-bench does)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_binary(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_WriteBinary(benchmark::State& state, bool plistlib) {
  const auto& bytes = sample(plistlib);
  auto value = read_binary(bytes);
  if (!value) {
    state.SkipWithError("the sample does not read");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(write_binary(*value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK_CAPTURE(BM_ReadBinary, plistlib, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadBinary, own, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteBinary, plistlib, true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-own-sample") == 0) {
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(own_sample().data()), static_cast<std::streamsize>(own_sample().size()));
    return out ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
