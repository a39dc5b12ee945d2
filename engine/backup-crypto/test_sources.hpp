// Test helpers of backup decryption: the kept run folders the backup builder makes, and AES-CBC as
// a backup encrypts its files. Files in memory, folders and commands come from tests/support.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <openssl/evp.h>

#include "engine/core/encoding.hpp"
#include "engine/kept/kept_index.hpp"
#include "tests/support/backup.hpp"
#include "tests/support/command.hpp"
#include "tests/support/expected.hpp"
#include "tests/support/files.hpp"
#include "tests/support/memory_source.hpp"

namespace tarnik::backup::testing {

using test_support::Bytes;
using test_support::command_output;
using test_support::error_of;
using test_support::MemorySource;
using test_support::TempDir;
namespace fs = std::filesystem;

// A backup sealed into a run folder and read back as the kept index.
struct KeptRun {
  TempDir dir;
  kept::CopyKey key = *kept::CopyKey::random();

  kept::KeptIndex seal(const test_support::BuiltBackup& backup, const test_support::RunOptions& options = {}) {
    fs::remove_all(dir.path);
    fs::create_directories(dir.path);
    test_support::seal_run_folder(backup, dir.path, key, options);
    auto index = kept::read_kept_index(dir.path, key);
    EXPECT_TRUE(index) << index.error().text();
    return index ? std::move(*index) : kept::KeptIndex{};
  }
};

// AES-256-CBC under `key` with a zero initial vector; `pad` adds PKCS#7 padding, else the plaintext
// must be whole blocks.
inline Bytes aes_cbc_encrypt(const Bytes& key, const Bytes& plaintext, bool pad = true) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::uint8_t iv[16] = {};
  Bytes out(plaintext.size() + 16);
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv);
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline Bytes bytes_of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

}  // namespace tarnik::backup::testing
