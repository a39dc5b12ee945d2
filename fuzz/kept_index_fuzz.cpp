// Input: the plaintext of a run folder's index. The run folder, made once, holds two kept files
// sealed under a fixed key with fixed FileIds, which make_seeds.py's indexes name:
//   Backup/Manifest.plist  FileId 16 x 0x01, the plaintext kManifest
//   Backup/sms             FileId 16 x 0x02, the plaintext kSms
// An index that reads must hold only entries whose files read back; every listed file is then
// read whole and checked against its fingerprint.
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "engine/core/bytes.hpp"
#include "engine/kept/kept_index.hpp"

namespace {

using namespace tarnik;
using namespace tarnik::kept;
namespace fs = std::filesystem;

constexpr std::string_view kManifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>IsEncrypted</key><false/></dict></plist>\n";
using namespace std::string_view_literals;
constexpr std::string_view kSms = "SQLite format 3\0 and a few more bytes"sv;

CopyKey fuzz_key() {
  std::array<std::uint8_t, 32> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return CopyKey(bytes);
}

// A kept file of one chunk with a chosen FileId (writers always draw their own).
void seal_fixture(const fs::path& path, std::string_view plaintext, std::uint8_t id_byte, const CopyKey& key) {
  using namespace format;
  Header header{};
  std::copy(std::begin(kMagic), std::end(kMagic), header.begin());
  header[kVersionOffset] = kVersion;
  header[kAlgorithmOffset] = kAlgorithmXChaCha20Poly1305;
  core::write_be<std::uint32_t>(header.data() + kChunkSizeOffset, kWrittenChunkSize);
  FileId id;
  id.fill(id_byte);
  std::copy(id.begin(), id.end(), header.begin() + kFileIdOffset);
  std::vector<std::uint8_t> file(header.begin(), header.end());
  file.insert(file.end(), plaintext.begin(), plaintext.end());
  file.resize(file.size() + kTagSize);
  auto nonce = chunk_nonce(id, 0);
  auto ad = chunk_ad(header, 0, true, plaintext.size());
  if (sodium_init() < 0 ||
      crypto_aead_xchacha20poly1305_ietf_encrypt_detached(file.data() + kHeaderSize, file.data() + kHeaderSize + plaintext.size(),
                                                          nullptr, file.data() + kHeaderSize, plaintext.size(), ad.bytes.data(),
                                                          ad.length, nullptr, nonce.data(), key.data()) != 0)
    std::abort();
  fs::create_directories(path.parent_path());
  auto fd = core::platform::FileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0 || !core::platform::write_all(fd.get(), file)) std::abort();
}

// The run folder, removed when the fuzzer exits.
struct RunFolder {
  explicit RunFolder(const CopyKey& key) {
    char name[] = "/tmp/tarnik-kept-index-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    path = name;
    seal_fixture(path / "Backup/Manifest.plist", kManifest, 0x01, key);
    seal_fixture(path / "Backup/sms", kSms, 0x02, key);
  }
  ~RunFolder() { fs::remove_all(path); }
  fs::path path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CopyKey key = fuzz_key();
  static const RunFolder run(key);
  auto index = parse_kept_index(run.path, std::span(data, size), key);
  if (!index) return 0;
  for (const auto& [path, file] : index->files) {
    if (path != file.entry.path || file.reader.plaintext_length() != file.entry.size) std::abort();
    (void)read_verified(*index, path);
  }
  (void)backup_is_encrypted(*index);
  return 0;
}
