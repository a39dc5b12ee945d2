// Sealing and reading back 1 GiB through the kept-file writer and reader, beside the cipher they use
// alone on the same bytes in the same 16 KiB chunks: OpenSSL's ChaCha20-Poly1305 under the HChaCha20
// subkey of the key and the file's id. The writer also takes the SHA-256 of the plaintext (its
// fingerprint) on a second thread while it seals, so its anchors are SHA-256 alone and the seal and
// the hash run on two threads at once, the least any writer of the format can take on two threads.
// The writer writes to a sink that drops the bytes (the format's own cost) and to a file in
// TARNIK_BENCH_DIR (default /tmp), which the reader then reads back from the page cache. Rates are
// of wall time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/core/hash.hpp"
#include "engine/kept/kept_file.hpp"

namespace {

using namespace tarnik;
using namespace tarnik::kept;

constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr std::size_t kChunk = format::kWrittenChunkSize;
constexpr std::size_t kSealed = kChunk + format::kTagSize;
constexpr std::size_t kPiece = std::size_t{1} << 20;  // what callers hand the writer and ask the reader for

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

// The cipher alone, as the writer and the reader run it: one context under the subkey of the key
// and a file id of zeros, each chunk under its own 12-byte nonce with 41 bytes of associated data.
class RawCipher {
 public:
  explicit RawCipher(bool sealing) : context_(EVP_CIPHER_CTX_new()) {
    std::uint8_t subkey[32], file_id[16] = {};
    crypto_core_hchacha20(subkey, file_id, key().data(), nullptr);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (cipher == nullptr || (sealing ? EVP_EncryptInit_ex2(context_, cipher, subkey, nullptr, nullptr)
                                      : EVP_DecryptInit_ex2(context_, cipher, subkey, nullptr, nullptr)) != 1)
      std::abort();
    EVP_CIPHER_free(cipher);
  }
  ~RawCipher() { EVP_CIPHER_CTX_free(context_); }

  // Seals `in` into `out` and writes the tag behind it.
  void seal(std::uint64_t index, const std::uint8_t* in, std::uint8_t* out) {
    int n = 0;
    std::uint8_t end[16];
    bool ok = EVP_EncryptInit_ex2(context_, nullptr, nullptr, iv(index), nullptr) == 1 &&
              EVP_EncryptUpdate(context_, nullptr, &n, ad_, sizeof ad_) == 1 &&
              EVP_EncryptUpdate(context_, out, &n, in, kChunk) == 1 && EVP_EncryptFinal_ex(context_, end, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, 16, out + kChunk) == 1;
    if (!ok) std::abort();
  }
  // Opens a sealed chunk (its text, then its tag) into `out`; false when the tag does not check.
  bool open(std::uint64_t index, const std::uint8_t* in, std::uint8_t* out) {
    int n = 0;
    std::uint8_t end[16];
    return EVP_DecryptInit_ex2(context_, nullptr, nullptr, iv(index), nullptr) == 1 &&
           EVP_DecryptUpdate(context_, nullptr, &n, ad_, sizeof ad_) == 1 &&
           EVP_DecryptUpdate(context_, out, &n, in, kChunk) == 1 &&
           EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(in + kChunk)) == 1 &&
           EVP_DecryptFinal_ex(context_, end, &n) == 1;
  }

 private:
  const std::uint8_t* iv(std::uint64_t index) {
    for (int i = 0; i < 8; ++i) iv_[4 + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
    return iv_;
  }
  EVP_CIPHER_CTX* context_;
  std::uint8_t iv_[12] = {};
  std::uint8_t ad_[41] = {};
};

void seal_all(RawCipher& cipher, std::vector<std::uint8_t>& out) {
  const auto& plain = plaintext();
  for (std::size_t at = 0, index = 0; at < kTotal; at += kChunk, ++index) {
    cipher.seal(index, plain.data() + at, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_RawSeal(benchmark::State& state) {
  plaintext();  // made before the timing
  RawCipher cipher(true);
  std::vector<std::uint8_t> out(kSealed);
  for (auto _ : state) seal_all(cipher, out);
  count_bytes(state);
}

void BM_RawOpen(benchmark::State& state) {
  const auto& plain = plaintext();
  std::vector<std::uint8_t> sealed(kTotal / kChunk * kSealed);
  RawCipher sealer(true), opener(false);
  for (std::size_t at = 0, index = 0; at < kTotal; at += kChunk, ++index)
    sealer.seal(index, plain.data() + at, sealed.data() + index * kSealed);
  std::vector<std::uint8_t> out(kChunk);
  for (auto _ : state)
    for (std::size_t index = 0; index < kTotal / kChunk; ++index)
      if (!opener.open(index, sealed.data() + index * kSealed, out.data())) state.SkipWithError("raw open failed");
  count_bytes(state);
}

// The least a writer of this format takes on two threads: the plaintext sealed on one while it is
// hashed on the other, the time that of the slower.
void BM_RawSealBesideSha256(benchmark::State& state) {
  RawCipher cipher(true);
  std::vector<std::uint8_t> out(kSealed);
  for (auto _ : state) {
    std::thread hashing([] { benchmark::DoNotOptimize(core::sha256(plaintext())); });
    seal_all(cipher, out);
    hashing.join();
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
BENCHMARK(BM_RawSealBesideSha256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_KeptWriteToSink)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_KeptWriteToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawOpen)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_KeptReadFromFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
