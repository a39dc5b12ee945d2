// Test helpers of backup decryption: a FileSource over files in memory that records every range it
// is asked for and can be told to fail, and the kept run folders the backup builder makes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "engine/backup-crypto/file_source.hpp"
#include "engine/core/encoding.hpp"
#include "engine/kept/kept_index.hpp"
#include "engine/messages/test_files.hpp"
#include "tests/support/backup.hpp"
#include "tests/support/command.hpp"

namespace tarnik::backup::testing {

using messages::testing::TempDir;
using test_support::Bytes;
namespace fs = std::filesystem;

class MemorySource final : public FileSource {
 public:
  struct Range {
    std::string path;
    std::uint64_t offset;
    std::uint64_t length;
    bool operator==(const Range&) const = default;
  };

  std::map<std::string, Bytes> files;
  mutable std::vector<Range> ranges;
  // When set, the read_range call with this number (counting from 0) fails, and every later one.
  std::optional<std::size_t> fail_from_read;

  Expected<core::SecureBytes, core::IoError> read_whole(std::string_view path) const override {
    const Bytes& bytes = TRY(find(path));
    return core::SecureBytes(bytes);
  }
  Expected<std::uint64_t, core::IoError> file_size(std::string_view path) const override {
    const Bytes& bytes = TRY(find(path));
    return bytes.size();
  }
  Expected<void, core::IoError> read_range(std::string_view path, std::uint64_t offset,
                                           std::span<std::uint8_t> out) const override {
    ranges.push_back({std::string(path), offset, out.size()});
    if (fail_from_read && ranges.size() > *fail_from_read)
      return unexpected(core::IoError::invalid_data("a chunk failed its check"));
    const Bytes& bytes = TRY(find(path));
    if (offset > bytes.size() || out.size() > bytes.size() - offset)
      return unexpected(core::IoError::unexpected_eof("read past the end of a kept file"));
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return {};
  }

 private:
  Expected<std::reference_wrapper<const Bytes>, core::IoError> find(std::string_view path) const {
    auto found = files.find(std::string(path));
    if (found == files.end()) return unexpected(core::IoError::not_found(std::string(path) + " was not kept"));
    return std::cref(found->second);
  }
};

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

// Runs `command` and answers what it printed on standard output; a failing run fails the test.
inline std::string run(const std::string& command) {
  auto result = test_support::run_command(command);
  EXPECT_EQ(result.status, 0) << command;
  return result.output;
}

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
