// Input: a mode byte, then a kept backup file. Mode even: AES-256-CBC ciphertext under a fixed key
// (opening checks its length and padding); odd: a plain file. A file that opens is read whole and
// then in pieces at offsets of every alignment, which must agree with the whole.
#include <cstdlib>
#include <cstring>

#include "engine/backup-crypto/cipher_file.hpp"
#include "tests/support/memory_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnik::backup;
  if (size == 0) return 0;
  tarnik::test_support::MemorySource source("ab/file", std::span(data + 1, size - 1));
  std::optional<CipherFile> file;
  if (data[0] % 2 == 1) {
    file.emplace(open_plain_file(source, "ab/file", size - 1));
  } else {
    std::array<std::uint8_t, 32> key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    auto opened = open_cipher_file(source, "ab/file", *expand_aes_key(key), kZeroIv, size - 1, "ab/file");
    if (!opened) return 0;
    if (opened->plaintext_length() + 16 < size - 1 || opened->plaintext_length() >= size - 1) std::abort();
    file.emplace(std::move(*opened));
  }
  auto whole = read_cipher_file(*file, 64);
  if (!whole || whole->bytes().size() != file->plaintext_length()) std::abort();
  std::uint8_t piece[53];
  for (std::uint64_t at = 0; at < file->plaintext_length(); at += 37) {
    auto n = std::min<std::uint64_t>(sizeof piece - at % 3, file->plaintext_length() - at);
    if (!read_cipher_at(*file, at, std::span(piece, n)) || std::memcmp(piece, whole->bytes().data() + at, n) != 0)
      std::abort();
  }
  std::uint8_t one;
  if (read_cipher_at(*file, file->plaintext_length(), std::span(&one, 1))) std::abort();
  return 0;
}
