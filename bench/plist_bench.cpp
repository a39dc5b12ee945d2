// Read and write of a binary property list of about 1 MB. The sample is the file named by
// TARNIK_PLIST_SAMPLE (bench/plist_bench.py writes the same one for plistlib), else one made here.
#include <benchmark/benchmark.h>

#include <cstdlib>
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

const std::vector<std::uint8_t>& sample() {
  static const std::vector<std::uint8_t> bytes = [] {
    if (const char* path = std::getenv("TARNIK_PLIST_SAMPLE")) {
      std::ifstream in(path, std::ios::binary);
      return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    return *write_binary(make_sample());
  }();
  return bytes;
}

void BM_ReadBinary(benchmark::State& state) {
  const auto& bytes = sample();
  for (auto _ : state) benchmark::DoNotOptimize(read_binary(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_WriteBinary(benchmark::State& state) {
  Value value = *read_binary(sample());
  for (auto _ : state) benchmark::DoNotOptimize(write_binary(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample().size()));
}

BENCHMARK(BM_ReadBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBinary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
