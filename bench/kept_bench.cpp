// Sealing and reading back 1 GiB through the kept-file writer and reader, beside libsodium's
// XChaCha20-Poly1305 alone on the same bytes in the same 16 KiB chunks. The writer also takes the
// SHA-256 of the plaintext (its fingerprint), so SHA-256 alone and sealing with hashing are timed
// too. The writer writes to a sink that drops the bytes (the format's own cost) and to a file in
// TARNIK_BENCH_DIR (default /tmp), which the reader then reads back from the page cache. Rates are
// of wall time: the writer hashes on a second thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "engine/core/hash.hpp"
#include "engine/kept/kept_file.hpp"

namespace {

using namespace tarnik;
using namespace tarnik::kept;

constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr std::size_t kChunk = format::kWrittenChunkSize;
constexpr std::size_t kPiece = std::size_t{1} << 20;  // what callers hand the writer and ask the reader for

// Also starts libsodium, which picks its fastest code for this processor only then.
const std::vector<std::uint8_t>& plaintext() {
  static const std::vector<std::uint8_t> bytes = [] {
    if (sodium_init() < 0) std::abort();
    std::vector<std::uint8_t> b(kTotal);
    randombytes_buf(b.data(), b.size());
    return b;
  }();
  return bytes;
}

const CopyKey& key() {
  static const CopyKey k = *CopyKey::random();
  return k;
}

std::filesystem::path sealed_path() {
  const char* dir = std::getenv("TARNIK_BENCH_DIR");
  return std::filesystem::path(dir ? dir : "/tmp") / ("tarnik-kept-bench-" + std::to_string(::getpid()));
}

void count_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

struct DiscardSink : ByteSink {
  Expected<void, core::IoError> write_all(std::span<const std::uint8_t> bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
};

void BM_RawSeal(benchmark::State& state) {
  const auto& plain = plaintext();
  std::vector<std::uint8_t> out(kChunk + 16);
  std::uint8_t nonce[24] = {}, ad[49] = {};
  for (auto _ : state)
    for (std::size_t at = 0; at < kTotal; at += kChunk) {
      crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + kChunk, nullptr, plain.data() + at,
                                                          kChunk, ad, 41, nullptr, nonce, key().data());
      benchmark::DoNotOptimize(out.data());
    }
  count_bytes(state);
}

void BM_RawOpen(benchmark::State& state) {
  const auto& plain = plaintext();
  std::uint8_t nonce[24] = {}, ad[49] = {};
  std::vector<std::uint8_t> sealed(kTotal / kChunk * (kChunk + 16));
  for (std::size_t at = 0, to = 0; at < kTotal; at += kChunk, to += kChunk + 16)
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(sealed.data() + to, sealed.data() + to + kChunk, nullptr,
                                                        plain.data() + at, kChunk, ad, 41, nullptr, nonce, key().data());
  std::vector<std::uint8_t> out(kChunk);
  for (auto _ : state)
    for (std::size_t to = 0; to < sealed.size(); to += kChunk + 16)
      if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, sealed.data() + to, kChunk,
                                                              sealed.data() + to + kChunk, ad, 41, nonce, key().data()) != 0)
        state.SkipWithError("raw open failed");
  count_bytes(state);
}

// The least any writer of this format does: seal each chunk and hash its plaintext.
void BM_RawSealAndSha256(benchmark::State& state) {
  const auto& plain = plaintext();
  std::vector<std::uint8_t> out(kChunk + 16);
  std::uint8_t nonce[24] = {}, ad[49] = {};
  for (auto _ : state) {
    core::Sha256 sha256;
    for (std::size_t at = 0; at < kTotal; at += kChunk) {
      sha256.update(std::span(plain).subspan(at, kChunk));
      crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + kChunk, nullptr, plain.data() + at,
                                                          kChunk, ad, 41, nullptr, nonce, key().data());
    }
    benchmark::DoNotOptimize(sha256.finish());
  }
  count_bytes(state);
}

void BM_Sha256(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(core::sha256(plaintext()));
  count_bytes(state);
}

void write_through(KeptFileWriter& writer, benchmark::State& state) {
  std::span<const std::uint8_t> plain(plaintext());
  for (std::size_t at = 0; at < kTotal; at += kPiece)
    if (!writer.write(plain.subspan(at, kPiece))) state.SkipWithError("write failed");
  if (!writer.finish()) state.SkipWithError("finish failed");
}

void BM_KeptWriteToSink(benchmark::State& state) {
  plaintext();
  DiscardSink sink;
  for (auto _ : state) {
    auto writer = KeptFileWriter::to_sink(sink, key());
    write_through(*writer, state);
  }
  count_bytes(state);
}

void BM_KeptWriteToFile(benchmark::State& state) {
  plaintext();
  for (auto _ : state) {
    auto writer = KeptFileWriter::to_file(core::platform::FileDescriptor(::open(sealed_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)), key());
    write_through(*writer, state);
  }
  count_bytes(state);
}

void BM_KeptReadFromFile(benchmark::State& state) {
  auto reader = open_kept_file(sealed_path(), key());
  if (!reader || reader->plaintext_length() != kTotal) {
    state.SkipWithError("run BM_KeptWriteToFile first");
    return;
  }
  std::vector<std::uint8_t> out(kPiece);
  for (auto _ : state)
    for (std::size_t at = 0; at < kTotal; at += kPiece)
      if (!read_kept_at(*reader, at, out)) state.SkipWithError("read failed");
  count_bytes(state);
  std::filesystem::remove(sealed_path());
}

BENCHMARK(BM_RawSeal)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawSealAndSha256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_KeptWriteToSink)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_KeptWriteToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawOpen)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_KeptReadFromFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
