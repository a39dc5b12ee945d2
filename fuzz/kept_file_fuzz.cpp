// Input: a mode byte, then either a sealed kept file (mode even), which is opened and read whole
// and in pieces under a fixed key, or (mode odd) a piece length byte and plaintext, which is
// written in pieces and must read back unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "engine/kept/kept_file.hpp"

namespace {

using namespace tarnik;
using namespace tarnik::kept;

// The bytes are 0 to 31, the same in every run, so a saved input takes the same path when it is
// replayed.
CopyKey fuzz_key() {
  std::array<std::uint8_t, 32> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return CopyKey(bytes);
}

// Gives the bytes a real descriptor with no file on disk. The returned object owns it, and a
// failure here aborts because nothing can be tested without it.
core::platform::FileDescriptor memory_file(std::span<const std::uint8_t> bytes) {
  core::platform::FileDescriptor fd(::memfd_create("kept", MFD_CLOEXEC));
  if (fd.get() < 0 || !core::platform::write_all(fd.get(), bytes)) std::abort();
  return fd;
}

void read_sealed(std::span<const std::uint8_t> input, const CopyKey& key) {
  auto reader = open_kept_descriptor(memory_file(input), key);
  if (!reader) return;
  std::uint64_t length = reader->plaintext_length();
  // Even an empty plaintext takes one chunk, and sealing only adds bytes, so the plaintext can't
  // be longer than the input.
  if (reader->chunk_count() == 0 || length > input.size()) std::abort();
  auto whole = read_kept_file(*reader);
  std::uint8_t piece[97];
  // Samples 97 bytes at every 1000th offset, the last cut to what is left: with a length of 2050,
  // the piece at 2000 has 50 bytes.
  for (std::uint64_t at = 0; at < length; at += 1000) {
    auto n = std::min<std::uint64_t>(sizeof piece, length - at);
    auto got = read_kept_at(*reader, at, std::span(piece, n));
    // A failed whole read says nothing about a single piece, so the pieces are judged only when
    // the whole was read.
    if (whole && (!got || std::memcmp(piece, whole->data() + at, n) != 0)) std::abort();
  }
  // Offset length is one past the last byte, so asking for even one byte there must fail, also
  // when length is 0.
  if (read_kept_at(*reader, length, std::span(piece, 1))) std::abort();
}

void round_trip(std::span<const std::uint8_t> input, const CopyKey& key) {
  if (input.empty()) return;
  // The length runs from 1 to 24,736 (255 * 97 + 1). Without the + 1, a zero byte would leave the
  // loop below stuck at offset 0.
  std::size_t piece = input[0] * 97 + 1;
  auto plaintext = input.subspan(1);
  auto writer = KeptFileWriter::to_memory(key);
  if (!writer) std::abort();
  // With an empty plaintext nothing is written, and finish alone must still produce a file that
  // opens.
  for (std::size_t at = 0; at < plaintext.size(); at += piece)
    if (!writer->write(plaintext.subspan(at, std::min(piece, plaintext.size() - at)))) std::abort();
  if (!writer->finish()) std::abort();
  auto sealed = writer->take_sealed();
  auto reader = open_kept_descriptor(memory_file(sealed.span()), key);
  if (!reader) std::abort();
  auto back = read_kept_file(*reader);
  if (!back || back->size() != plaintext.size() ||
      (!plaintext.empty() && std::memcmp(back->data(), plaintext.data(), plaintext.size()) != 0))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CopyKey key = fuzz_key();
  if (size == 0) return 0;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  if (data[0] % 2 == 0) read_sealed(input, key);
  else round_trip(input, key);
  return 0;
}
