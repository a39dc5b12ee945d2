// Input: a mode byte, then Manifest.db as an encrypted backup keeps it, looked up for the wanted
// files through the decrypting VFS under a fixed key. Mode even: the rest is a plain database,
// encrypted here (AES-256-CBC, zero initial vector, PKCS#7 padding) so that mutations reach
// SQLite; odd: the rest is taken as the ciphertext itself. Every opening registers and removes its
// own VFS.
#include <openssl/evp.h>
#include <sqlite3.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/backup-crypto/manifest_db.hpp"
#include "tests/support/memory_source.hpp"

namespace {

constexpr std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}();

std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::array<std::uint8_t, 16> iv{};
  std::vector<std::uint8_t> out(plain.size() + 16);
  int n = 0, last = 0;
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, kKey.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out.data() + n, &last) != 1)
    std::abort();
  out.resize(static_cast<std::size_t>(n + last));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnik::backup;
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<std::uint8_t> file = data[0] % 2 == 0 ? encrypt(rest) : std::vector<std::uint8_t>(rest.begin(), rest.end());
  tarnik::test_support::MemorySource source("Manifest.db", file);
  std::uint64_t number = next_cipher_vfs_number();
  auto entries = lookup_manifest_files(source, std::span<const std::uint8_t, kAesKeySize>(kKey), wanted_manifest_files());
  if (entries && entries->size() != wanted_manifest_files().size()) std::abort();
  std::string name = "tarnik-backup-crypto-" + std::to_string(number);
  if (sqlite3_vfs_find(name.c_str()) != nullptr) std::abort();
  return 0;
}
