// Backup decryption's two costly steps, timed once each. Run through bench/run-backup-crypto-bench,
// which times OpenSSL's own tools on the same inputs.
//
//   backup_crypto_bench kdf PASSWORD DPSL_HEX DPIC SALT_HEX ITER
//     derives the AppleKey (PBKDF2-HMAC-SHA256, then PBKDF2-HMAC-SHA1) and prints it with the time
//     of each stage.
//   backup_crypto_bench decrypt FILE KEY_HEX
//     opens FILE (AES-256-CBC, zero initial vector, PKCS#7) as a CipherFile over the file itself and
//     reads it: every 4 KiB page once in random order (SQLite's pattern on Manifest.db), random
//     unaligned pieces of 1 to 64 KiB until as many bytes again, and whole into one buffer; then the
//     same pages through a copy of FILE sealed in the kept-file format, as the opening reads it.
//     Two baselines show what is not the reader's: the same pages read with pread and decrypted by
//     OpenSSL's EVP interface alone, and making a buffer as long as the file.
//   backup_crypto_bench manifest [ROWS]
//     makes a Manifest.db of ROWS files (default 120,000) as a phone's backup lists them, plain and
//     encrypted, and records the reads SQLite makes of it while the program looks its files up
//     (a cold opening and the queries, through the real VFS). It replays those reads, each round
//     on a freshly opened reader, against the plain file with pread (the anchor) and through a
//     copy sealed in the kept-file format, and prints both rates and their ratio; then it times
//     the lookups themselves both ways.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "engine/backup-crypto/cipher_file.hpp"
#include "engine/backup-crypto/manifest_db.hpp"
#include "engine/backup-crypto/password_key.hpp"
#include "engine/core/encoding.hpp"
#include "engine/core/platform/files.hpp"
#include "engine/kept/kept_file.hpp"
#include "tests/support/backup.hpp"
#include "tests/support/files.hpp"

namespace {

using namespace tarnik;
using namespace tarnik::backup;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "backup_crypto_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<std::uint8_t> hex(const char* text) {
  auto bytes = core::hex_decode(text);
  if (!bytes) die(std::string("not hexadecimal: ") + text);
  return *bytes;
}

int kdf(char** argv) {
  std::string password = argv[0];
  Keybag keybag{hex(argv[1]), hex(argv[3]), static_cast<std::uint32_t>(std::stoul(argv[2])),
                static_cast<std::uint32_t>(std::stoul(argv[4])), std::nullopt, {}};
  std::atomic<bool> cancel{false};

  auto start = Clock::now();
  std::vector<std::uint8_t> stage_one(32);
  if (!pbkdf2_hmac(HmacDigest::Sha256, core::as_bytes(password), keybag.dpsl, keybag.dpic, stage_one, cancel))
    die("stage one failed");
  double first = seconds_since(start);
  start = Clock::now();
  std::vector<std::uint8_t> stage_two(32);
  if (!pbkdf2_hmac(HmacDigest::Sha1, stage_one, keybag.salt, keybag.iter, stage_two, cancel)) die("stage two failed");
  double second = seconds_since(start);

  start = Clock::now();
  auto key = derive_apple_key(core::as_bytes(password), keybag, cancel);
  double both = seconds_since(start);
  if (!key || core::hex_encode(key->bytes()) != core::hex_encode(stage_two)) die("the two derivations differ");
  std::printf("stage one %s\nkey %s\n", core::hex_encode(stage_one).c_str(), core::hex_encode(stage_two).c_str());
  std::printf("stage one: %.3f s (%.0f ns a round)\nstage two: %.3f s\nderive_apple_key: %.3f s\n", first,
              first * 1e9 / keybag.dpic, second, both);
  return 0;
}

// The file itself, read with pread: what OpenSSL reads too.
class PlainFileSource final : public FileSource {
 public:
  explicit PlainFileSource(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {
    if (fd_.get() < 0) die(std::string("cannot open ") + path);
  }
  Expected<core::SecureBytes, core::IoError> read_whole(std::string_view) const override {
    return unexpected(core::IoError::other("not used"));
  }
  Expected<std::uint64_t, core::IoError> file_size(std::string_view) const override { return core::io_result(core::platform::file_size(fd_.get())); }
  Expected<void, core::IoError> read_range(std::string_view, std::uint64_t offset,
                                           std::span<std::uint8_t> out) const override {
    auto n = TRY(core::io_result(core::platform::read_at(fd_.get(), offset, out)));
    if (n != out.size()) return unexpected(core::IoError::unexpected_eof("short read"));
    return {};
  }

 private:
  core::platform::FileDescriptor fd_;
};

// The same bytes sealed in the kept-file format, read through its reader.
class KeptCopySource final : public FileSource {
 public:
  explicit KeptCopySource(kept::KeptFileReader reader) : reader_(std::move(reader)) {}
  Expected<core::SecureBytes, core::IoError> read_whole(std::string_view) const override {
    return unexpected(core::IoError::other("not used"));
  }
  Expected<std::uint64_t, core::IoError> file_size(std::string_view) const override { return reader_.plaintext_length(); }
  Expected<void, core::IoError> read_range(std::string_view, std::uint64_t offset,
                                           std::span<std::uint8_t> out) const override {
    return kept::read_kept_at(reader_, offset, out);
  }

 private:
  kept::KeptFileReader reader_;
};

CipherFile open(const FileSource& source, const std::vector<std::uint8_t>& key) {
  auto kept_length = source.file_size("file");
  auto schedule = expand_aes_key(std::span<const std::uint8_t, 32>(key.data(), 32));
  auto file = open_cipher_file(source, "file", std::move(*schedule), kZeroIv, *kept_length, "file");
  if (!file) die("the file does not open as AES-256-CBC with this key");
  return std::move(*file);
}

double pages_in_random_order(const CipherFile& file) {
  constexpr std::size_t kPage = 4096;
  std::vector<std::uint64_t> pages(file.plaintext_length() / kPage);
  std::iota(pages.begin(), pages.end(), 0);
  std::shuffle(pages.begin(), pages.end(), std::mt19937_64(1));
  std::vector<std::uint8_t> page(kPage);
  std::uint64_t check = 0;
  auto start = Clock::now();
  for (auto p : pages) {
    if (!read_cipher_at(file, p * kPage, page)) die("a page read failed");
    check += page[p % kPage];
  }
  double s = seconds_since(start);
  std::printf("  (checksum %llu)\n", static_cast<unsigned long long>(check % 1000));
  return static_cast<double>(pages.size() * kPage) / s;
}

// The same pages read and decrypted by OpenSSL's EVP interface directly: the cost of the access
// pattern itself, beside which the reader's own cost shows.
double evp_pages_in_random_order(const char* path, const std::vector<std::uint8_t>& key, std::uint64_t length) {
  constexpr std::size_t kPage = 4096;
  core::platform::FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::vector<std::uint64_t> pages(length / kPage);
  std::iota(pages.begin(), pages.end(), 0);
  std::shuffle(pages.begin(), pages.end(), std::mt19937_64(1));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<std::uint8_t> in(kPage + 16), out(kPage);
  std::uint64_t check = 0;
  auto start = Clock::now();
  for (auto p : pages) {
    std::uint64_t at = p * kPage;
    std::uint8_t zero[16] = {};
    int n = 0;
    if (at == 0) {
      if (::pread(fd.get(), in.data() + 16, kPage, 0) != kPage) die("pread failed");
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, zero);
    } else {
      if (::pread(fd.get(), in.data(), kPage + 16, static_cast<off_t>(at - 16)) != kPage + 16) die("pread failed");
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, in.data());
    }
    EVP_DecryptUpdate(ctx, out.data(), &n, in.data() + 16, kPage);
    check += out[p % kPage];
  }
  double s = seconds_since(start);
  EVP_CIPHER_CTX_free(ctx);
  std::printf("  (checksum %llu)\n", static_cast<unsigned long long>(check % 1000));
  return static_cast<double>(pages.size() * kPage) / s;
}

double first_touch(std::uint64_t length) {
  auto start = Clock::now();
  std::vector<std::uint8_t> buffer;
  buffer.reserve(length);
  buffer.resize(length);
  double s = seconds_since(start);
  return static_cast<double>(buffer.size()) / s;
}

double unaligned_pieces(const CipherFile& file) {
  std::mt19937_64 random(2);
  std::vector<std::uint8_t> piece(65536);
  std::uint64_t total = 0, check = 0;
  auto start = Clock::now();
  while (total < file.plaintext_length()) {
    std::uint64_t n = 1 + random() % piece.size();
    std::uint64_t offset = random() % (file.plaintext_length() - n);
    if (!read_cipher_at(file, offset, std::span(piece.data(), n))) die("a piece read failed");
    check += piece[0];
    total += n;
  }
  double s = seconds_since(start);
  std::printf("  (checksum %llu)\n", static_cast<unsigned long long>(check % 1000));
  return static_cast<double>(total) / s;
}

// A source that hands every read to the one it wraps, for the wrappers below to watch the reads.
class WrappingSource : public FileSource {
 public:
  explicit WrappingSource(const FileSource& inner) : inner_(inner) {}
  Expected<core::SecureBytes, core::IoError> read_whole(std::string_view path) const override {
    return inner_.read_whole(path);
  }
  Expected<std::uint64_t, core::IoError> file_size(std::string_view path) const override {
    return inner_.file_size(path);
  }
  Expected<void, core::IoError> read_range(std::string_view path, std::uint64_t offset,
                                           std::span<std::uint8_t> out) const override {
    return inner_.read_range(path, offset, out);
  }

 private:
  const FileSource& inner_;
};

// Raises `stop` at the first read asked of it once armed, and notes when.
class StoppingSource final : public WrappingSource {
 public:
  using WrappingSource::WrappingSource;
  Expected<void, core::IoError> read_range(std::string_view path, std::uint64_t offset,
                                           std::span<std::uint8_t> out) const override {
    if (armed.load() && !stop.exchange(true)) raised = Clock::now();
    return WrappingSource::read_range(path, offset, out);
  }
  std::atomic<bool> armed{false};
  mutable std::atomic<bool> stop{false};
  mutable Clock::time_point raised;
};

// Seconds from a stop raised as a whole read begins to the read's return.
double stopped_whole(const FileSource& source, const std::vector<std::uint8_t>& key) {
  StoppingSource stopping(source);
  CipherFile file = open(stopping, key);
  stopping.armed = true;
  auto bytes = read_cipher_file(file, 0, nullptr, &stopping.stop);
  auto returned = Clock::now();
  if (bytes) die("the stopped read did not stop");
  return std::chrono::duration<double>(returned - stopping.raised).count();
}

double whole(const CipherFile& file) {
  auto start = Clock::now();
  auto bytes = read_cipher_file(file, 0);
  double s = seconds_since(start);
  if (!bytes) die("the whole read failed");
  return static_cast<double>(bytes->bytes().size()) / s;
}

int decrypt(char** argv) {
  auto key = hex(argv[1]);
  if (key.size() != 32) die("the key must be 32 bytes");
  PlainFileSource plain(argv[0]);
  CipherFile file = open(plain, key);
  auto mb = [](double bytes_per_second) { return bytes_per_second / 1e6; };
  std::printf("file: %llu bytes of plaintext\n", static_cast<unsigned long long>(file.plaintext_length()));
  std::printf("4 KiB pages, random order: %.0f MB/s\n", mb(pages_in_random_order(file)));
  std::printf("the same pages with pread and OpenSSL's EVP alone: %.0f MB/s\n",
              mb(evp_pages_in_random_order(argv[0], key, file.plaintext_length())));
  std::printf("unaligned pieces, random offsets: %.0f MB/s\n", mb(unaligned_pieces(file)));
  std::printf("whole file into one buffer: %.0f MB/s\n", mb(whole(file)));
  std::printf("whole file stopped as it begins: returned %.1f ms after the stop\n", 1000 * stopped_whole(plain, key));
  std::printf("making a buffer that long alone (allocating and zeroing): %.0f MB/s\n",
              mb(first_touch(file.plaintext_length())));

  // Sealed as the kept copy holds it (in memory, which leaves the disk out).
  auto copy_key = *kept::CopyKey::random();
  std::filesystem::path sealed = std::string(argv[0]) + ".kept";
  {
    int fd = ::open(sealed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto writer = kept::KeptFileWriter::to_file(core::platform::FileDescriptor(fd), copy_key);
    std::vector<std::uint8_t> buffer(1 << 20);
    core::platform::FileDescriptor in(::open(argv[0], O_RDONLY | O_CLOEXEC));
    for (std::uint64_t at = 0;;) {
      auto n = core::platform::read_at(in.get(), at, buffer);
      if (!n || *n == 0) break;
      if (!writer->write(std::span(buffer.data(), *n))) die("sealing failed");
      at += *n;
    }
    if (!writer->finish()) die("sealing failed");
  }
  auto reader = kept::open_kept_file(sealed, copy_key);
  std::filesystem::remove(sealed);
  if (!reader) die("the sealed copy does not open");
  KeptCopySource kept_source(std::move(*reader));
  CipherFile through_kept = open(kept_source, key);
  std::printf("4 KiB pages, random order, through the kept copy: %.0f MB/s\n", mb(pages_in_random_order(through_kept)));
  std::printf("whole file through the kept copy: %.0f MB/s\n", mb(whole(through_kept)));
  return 0;
}

// Records every read asked of the source it wraps.
class RecordingSource final : public WrappingSource {
 public:
  struct Read {
    std::uint64_t offset;
    std::size_t length;
  };
  using WrappingSource::WrappingSource;
  Expected<void, core::IoError> read_range(std::string_view path, std::uint64_t offset,
                                           std::span<std::uint8_t> out) const override {
    reads.push_back({offset, out.size()});
    return WrappingSource::read_range(path, offset, out);
  }
  mutable std::vector<Read> reads;
};

// A Manifest.db as a phone's backup has it: the few wanted files spread among `rows` others of
// many domains, each with an archived record of a few hundred bytes.
test_support::BuiltBackup manifest_backup(int rows) {
  std::vector<test_support::BackupFileSpec> files;
  for (const char* path : {test_support::kSmsDbPath, test_support::kSmsDbWalPath, test_support::kAddressBookPath,
                           test_support::kAddressBookWalPath})
    files.push_back({.relative_path = path, .contents = test_support::Bytes(4096, 1)});
  test_support::BackupOptions options;
  options.password = "bench";
  options.edit_manifest_db = [rows](test_support::FixtureDatabase& db) {
    db.exec(fmt::format(R"(
      BEGIN;
      CREATE TEMP TABLE wanted AS SELECT * FROM Files;
      DELETE FROM Files;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
        INSERT INTO Files (rowid, fileID, domain, relativePath, flags, file)
        SELECT i * 10, lower(hex(randomblob(20))),
               CASE WHEN i % 10 < 6 THEN printf('AppDomain-com.example.app%d', i % 700)
                    WHEN i % 10 < 8 THEN 'CameraRollDomain'
                    WHEN i % 10 = 8 THEN 'MediaDomain'
                    ELSE 'HomeDomain' END,
               CASE WHEN i % 10 < 6 THEN printf('Library/Caches/%x/%d.dat', i % 97, i)
                    WHEN i % 10 < 8 THEN printf('Media/DCIM/%dAPPLE/IMG_%04d.HEIC', 100 + i % 50, i % 10000)
                    WHEN i % 10 = 8 THEN printf('Library/SMS/Attachments/%02x/%02d/IMG_%d.jpeg', i % 256, i % 16, i)
                    ELSE printf('Library/Preferences/com.example.pref%d.plist', i) END,
               CASE WHEN i % 25 = 0 THEN 2 ELSE 1 END, randomblob(300 + abs(random()) % 600) FROM n;
      INSERT INTO Files (rowid, fileID, domain, relativePath, flags, file)
        SELECT row_number() OVER (ORDER BY rowid) * ({0} * 10 / 5) + 5, fileID, domain, relativePath, flags, file
        FROM wanted;
      DROP TABLE wanted;
      COMMIT;
    )", rows));
  };
  return test_support::build_backup(files, options);
}

std::filesystem::path bench_file(const std::string& name) {
  const char* dir = std::getenv("TARNIK_BENCH_DIR");
  return std::filesystem::path(dir ? dir : "/tmp") / ("tarnik-manifest-bench-" + std::to_string(::getpid()) + name);
}

std::filesystem::path seal_copy(const std::filesystem::path& plain, const kept::CopyKey& key) {
  std::filesystem::path sealed = plain.string() + ".kept";
  int fd = ::open(sealed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto writer = kept::KeptFileWriter::to_file(core::platform::FileDescriptor(fd), key);
  auto bytes = test_support::read_file(plain);
  if (!writer || !writer->write(bytes) || !writer->finish()) die("sealing failed");
  return sealed;
}

// The replayed reads' rate in MB/s: `rounds` times, each from a cold start.
template <class Read>
double replay_rate(const std::vector<RecordingSource::Read>& reads, int rounds, Read&& read) {
  std::size_t longest = 0, bytes = 0;
  for (const auto& r : reads) longest = std::max(longest, r.length), bytes += r.length;
  std::vector<std::uint8_t> out(longest);
  double seconds = 0;
  for (int round = 0; round < rounds; ++round) seconds += read(reads, std::span(out));
  return static_cast<double>(bytes) * rounds / seconds / 1e6;
}

int manifest(int rows) {
  auto backup = manifest_backup(rows);
  const auto plain_path = bench_file(".db"), encrypted_path = bench_file(".enc");
  test_support::write_file(plain_path, backup.manifest_db_plain);
  test_support::write_file(encrypted_path, backup.files.at("Manifest.db").bytes);
  std::printf("Manifest.db: %d rows, %zu bytes\n", rows, backup.manifest_db_plain.size());
  auto copy_key = *kept::CopyKey::random();
  constexpr int kRounds = 400;

  for (bool encrypted : {false, true}) {
    const auto& path = encrypted ? encrypted_path : plain_path;
    const auto sealed = seal_copy(path, copy_key);
    std::optional<std::span<const std::uint8_t, kAesKeySize>> key;
    if (encrypted) key.emplace(backup.manifest_db_key.data(), kAesKeySize);

    // The reads of one cold lookup, as the VFS asks them of the kept copy.
    PlainFileSource plain(path.c_str());
    RecordingSource recording(plain);
    auto entries = lookup_manifest_files(recording, key, wanted_manifest_files());
    if (!entries || !(*entries)[0].file_id) die("the lookup failed");
    std::set<std::uint64_t> chunks;
    std::size_t bytes = 0;
    for (const auto& r : recording.reads) {
      bytes += r.length;
      for (std::uint64_t c = r.offset / kept::format::kWrittenChunkSize;
           c <= (r.offset + r.length - 1) / kept::format::kWrittenChunkSize; ++c)
        chunks.insert(c);
    }
    std::printf("%s: one lookup reads %zu times, %zu bytes, in %zu kept chunks\n",
                encrypted ? "encrypted" : "plain", recording.reads.size(), bytes, chunks.size());

    core::platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    double from_file = replay_rate(recording.reads, kRounds, [&](const auto& reads, std::span<std::uint8_t> out) {
      auto start = Clock::now();
      for (const auto& r : reads)
        if (::pread(fd.get(), out.data(), r.length, static_cast<off_t>(r.offset)) != static_cast<ssize_t>(r.length))
          die("pread failed");
      return seconds_since(start);
    });
    double through_kept = replay_rate(recording.reads, kRounds, [&](const auto& reads, std::span<std::uint8_t> out) {
      auto reader = kept::open_kept_file(sealed, copy_key);
      if (!reader) die("the sealed copy does not open");
      auto start = Clock::now();
      for (const auto& r : reads)
        if (!kept::read_kept_at(*reader, r.offset, out.first(r.length))) die("a kept read failed");
      return seconds_since(start);
    });
    // The same copy opened again (another opening of the same kept copy): the reader and its cache stay.
    auto reader = kept::open_kept_file(sealed, copy_key);
    if (!reader) die("the sealed copy does not open");
    double again = replay_rate(recording.reads, kRounds, [&](const auto& reads, std::span<std::uint8_t> out) {
      auto start = Clock::now();
      for (const auto& r : reads)
        if (!kept::read_kept_at(*reader, r.offset, out.first(r.length))) die("a kept read failed");
      return seconds_since(start);
    });
    std::printf("  replayed, plain file with pread (anchor): %.0f MB/s; through the kept copy, each lookup on a "
                "fresh reader: %.0f MB/s, ratio %.2f; on the same reader again: %.0f MB/s, ratio %.2f (aim >= 0.5)\n",
                from_file, through_kept, through_kept / from_file, again, again / from_file);

    // The lookups themselves, SQLite's work included.
    auto time_lookup = [&](const FileSource& source) {
      auto start = Clock::now();
      for (int round = 0; round < 50; ++round)
        if (!lookup_manifest_files(source, key, wanted_manifest_files())) die("the lookup failed");
      return seconds_since(start) / 50;
    };
    double lookup_plain = time_lookup(plain);
    double lookup_kept = 0;
    {
      auto start = Clock::now();
      for (int round = 0; round < 50; ++round) {
        auto reader = kept::open_kept_file(sealed, copy_key);
        if (!reader) die("the sealed copy does not open");
        KeptCopySource source(std::move(*reader));
        if (!lookup_manifest_files(source, key, wanted_manifest_files())) die("the lookup failed");
      }
      lookup_kept = seconds_since(start) / 50;
    }
    std::printf("  whole lookup: plain file %.3f ms (anchor), kept copy (opening the reader included) %.3f ms; ratio %.2f\n",
                lookup_plain * 1e3, lookup_kept * 1e3, lookup_kept / lookup_plain);
    std::filesystem::remove(sealed);
  }
  std::filesystem::remove(plain_path);
  std::filesystem::remove(encrypted_path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "kdf" && argc == 7) return kdf(argv + 2);
  if (mode == "decrypt" && argc == 4) return decrypt(argv + 2);
  if (mode == "manifest" && argc <= 3) return manifest(argc == 3 ? std::stoi(argv[2]) : 120000);
  std::fprintf(stderr,
               "usage: backup_crypto_bench kdf PASSWORD DPSL_HEX DPIC SALT_HEX ITER\n"
               "       backup_crypto_bench decrypt FILE KEY_HEX\n"
               "       backup_crypto_bench manifest [ROWS]\n");
  return 2;
}
