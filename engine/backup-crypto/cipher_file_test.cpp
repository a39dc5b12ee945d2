// The cipher file reader: opening checks a kept file's length and padding (one table of faults),
// reads at any offset agree with `openssl enc` on the same file, and each read asks the kept copy
// only for the blocks it needs.
#include "engine/backup-crypto/cipher_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "engine/backup-crypto/test_sources.hpp"

namespace tarnik::backup {
namespace {

using namespace testing;
using Range = MemorySource::Range;

const Bytes kKey = [] {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xC0 + i);
  return key;
}();

AesDecryptKey schedule() { return *expand_aes_key(std::span<const std::uint8_t, 32>(kKey.data(), 32)); }

Bytes encrypt(const Bytes& plaintext, bool pad = true) { return aes_cbc_encrypt(kKey, plaintext, pad); }

Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 % 251);
  return out;
}

Expected<CipherFile, BackupError> open(const MemorySource& source) {
  return open_cipher_file(source, "ab/file", schedule(), kZeroIv, source.files.at("ab/file").size(), "HomeDomain/f");
}

Bytes read_at(const CipherFile& file, std::uint64_t offset, std::size_t n) {
  Bytes out(n);
  auto read = read_cipher_at(file, offset, out);
  EXPECT_TRUE(read) << read.error().text();
  return out;
}

TEST(CipherFile, RefusesFilesThatAreNotWholeOrPadded) {
  auto last_block_ending = [](Bytes tail) {
    Bytes block(32, 0x07);  // two blocks; the last ends in `tail`
    std::copy(tail.begin(), tail.end(), block.end() - static_cast<std::ptrdiff_t>(tail.size()));
    return encrypt(block, false);
  };
  struct Case {
    const char* name;
    Bytes kept;
    std::optional<std::size_t> fail_from_read;
    std::string text;
  } cases[] = {
      {"empty", {}, {}, "the kept copy is damaged: HomeDomain/f: the kept file is empty"},
      {"33 bytes", Bytes(33), {},
       "the kept copy is damaged: HomeDomain/f: the kept file is 33 bytes, not a whole number of 16-byte blocks (cut short?)"},
      {"ends in 00", last_block_ending({0x00}), {},
       "the kept copy is damaged: HomeDomain/f: the last block does not end with valid padding (cut short or damaged?)"},
      {"ends in 11", last_block_ending({0x11}), {},
       "the kept copy is damaged: HomeDomain/f: the last block does not end with valid padding (cut short or damaged?)"},
      {"03 03 after 07", last_block_ending({0x07, 0x03, 0x03}), {},
       "the kept copy is damaged: HomeDomain/f: the last block does not end with valid padding (cut short or damaged?)"},
      {"kept copy fails", encrypt(pattern(40)), 0, "reading the kept copy failed: a chunk failed its check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source;
    source.files["ab/file"] = c.kept;
    source.fail_from_read = c.fail_from_read;
    auto file = open(source);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text(), c.text);
  }
  // Padding of a whole block, and of one byte, both open.
  for (std::size_t length : {32u, 47u}) {
    MemorySource source;
    source.files["ab/file"] = encrypt(pattern(length));
    auto file = open(source);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->plaintext_length(), length);
  }
}

TEST(CipherFile, ReadsOnlyTheBlocksItNeeds) {
  const Bytes plain = pattern(32);
  MemorySource source;
  source.files["ab/file"] = encrypt(plain);
  ASSERT_EQ(source.files["ab/file"].size(), 48u);
  auto file = open(source);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->plaintext_length(), 32u);
  EXPECT_EQ(source.ranges, (std::vector<Range>{{"ab/file", 16, 16}, {"ab/file", 32, 16}}));  // the last block

  // Byte 31 lies in block 1: the chaining value is block 0's ciphertext.
  source.ranges.clear();
  EXPECT_EQ(read_at(*file, 31, 1), Bytes{plain[31]});
  EXPECT_EQ(source.ranges, (std::vector<Range>{{"ab/file", 0, 16}, {"ab/file", 16, 16}}));
  // An aligned read: the chaining block and the ciphertext in one read.
  source.ranges.clear();
  EXPECT_EQ(read_at(*file, 16, 16), Bytes(plain.begin() + 16, plain.end()));
  EXPECT_EQ(source.ranges, (std::vector<Range>{{"ab/file", 0, 32}}));
  source.ranges.clear();
  EXPECT_EQ(read_at(*file, 0, 16), Bytes(plain.begin(), plain.begin() + 16));
  EXPECT_EQ(source.ranges, (std::vector<Range>{{"ab/file", 0, 16}}));

  // The end of the plaintext, not of the padding, is the end.
  EXPECT_TRUE(read_cipher_at(*file, 32, {}));
  Bytes one(1);
  auto past = read_cipher_at(*file, 32, one);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), core::IoError::Kind::InvalidInput);
  EXPECT_EQ(past.error().text(), "read past the end of the plaintext");
  EXPECT_FALSE(read_cipher_at(*file, UINT64_MAX, one));
}

TEST(CipherFile, AgreesWithOpensslAtAnyOffset) {
  TempDir dir;
  Bytes plain(600001);  // over two pieces of a whole read, which decrypt in place
  std::mt19937 random(7);
  for (auto& b : plain) b = static_cast<std::uint8_t>(random());
  test_support::write_file(dir.path / "plain", plain);
  command_output(fmt::format("openssl enc -aes-256-cbc -K {} -iv 00000000000000000000000000000000 -in {} -out {}",
                  core::hex_encode(kKey), (dir.path / "plain").string(), (dir.path / "cipher").string()));
  MemorySource source;
  source.files["ab/file"] = test_support::read_file(dir.path / "cipher");
  auto file = open(source);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->plaintext_length(), plain.size());

  EXPECT_EQ(read_at(*file, 5, 40), Bytes(plain.begin() + 5, plain.begin() + 45));  // across three blocks
  for (int i = 0; i < 200; ++i) {
    std::size_t offset = random() % plain.size();
    std::size_t n = random() % (plain.size() - offset + 1);
    if (i % 4 == 0) offset -= offset % 16, n -= n % 16;
    auto from = plain.begin() + static_cast<std::ptrdiff_t>(offset);
    ASSERT_EQ(read_at(*file, offset, n), Bytes(from, from + static_cast<std::ptrdiff_t>(n))) << offset << " " << n;
  }
  source.ranges.clear();
  core::Sha256Digest fingerprint{};
  auto whole = read_cipher_file(*file, 4096, &fingerprint);
  ASSERT_TRUE(whole);
  // Each piece's ciphertext in one read, chained on the piece before; the block the unaligned tail
  // ends in read beside the last piece.
  EXPECT_EQ(source.ranges.size(), 4u);
  EXPECT_EQ(whole->bytes(), plain);
  EXPECT_GE(whole->bytes().capacity(), plain.size() + 4096);
  EXPECT_EQ(fingerprint, core::sha256(plain));

  // Its fingerprint left being taken beside: the same bytes, and the same digest once finished.
  std::optional<core::Sha256Beside> hashing;
  auto beside = read_cipher_file_hashing(*file, 4096, &hashing);
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->bytes(), plain);
  ASSERT_TRUE(hashing);
  EXPECT_EQ(hashing->finish().value(), core::sha256(plain).value());

  // A piece that fails after others were read ahead (and handed to the hashing) fails the whole
  // read with its own error, and no fingerprint is had.
  for (std::size_t failing : {1u, 2u, 3u}) {
    source.ranges.clear();
    source.fail_from_read = failing;
    auto failed = read_cipher_file(*file, 0, &fingerprint);
    ASSERT_FALSE(failed) << failing;
    EXPECT_EQ(failed.error().text(), "reading the kept copy failed: a chunk failed its check");
    std::optional<core::Sha256Beside> none;
    auto failed_beside = read_cipher_file_hashing(*file, 0, &none);
    ASSERT_FALSE(failed_beside) << failing;
    EXPECT_EQ(failed_beside.error().text(), failed.error().text());
    EXPECT_FALSE(none);
  }
}

TEST(CipherFile, PlainAndEmptyFiles) {
  const Bytes bytes = pattern(100);
  MemorySource source;
  source.files["ab/plain"] = bytes;
  auto plain = open_plain_file(source, "ab/plain", 100);
  EXPECT_FALSE(plain.encrypted());
  EXPECT_EQ(read_at(plain, 10, 20), Bytes(bytes.begin() + 10, bytes.begin() + 30));
  EXPECT_EQ(source.ranges, (std::vector<Range>{{"ab/plain", 10, 20}}));

  source.ranges.clear();
  auto empty = open_plain_file(source, "cd/absent", 0);
  EXPECT_EQ(empty.plaintext_length(), 0u);
  EXPECT_TRUE(read_cipher_at(empty, 0, {}));
  auto whole = read_cipher_file(empty, 0);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->bytes().empty());
  EXPECT_TRUE(source.ranges.empty());

  // A failure of the kept copy while reading whole is Io with the copy's own text.
  source.fail_from_read = 0;
  auto failed = read_cipher_file(plain, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "reading the kept copy failed: a chunk failed its check");
}

// Whole reads whose last piece is only the tail of a block, whole blocks, or a single piece: each
// chained on the piece before as it is decrypted in order.
TEST(CipherFile, WholeReadsEndingAnywhere) {
  constexpr std::size_t kPiece = 256 * 1024;
  for (std::size_t length : {2 * kPiece + 5, 3 * kPiece, kPiece + 16, std::size_t{17}}) {
    Bytes plain = pattern(length);
    MemorySource source;
    source.files["ab/file"] = encrypt(plain);
    auto file = open(source);
    ASSERT_TRUE(file);
    core::Sha256Digest fingerprint{};
    auto whole = read_cipher_file(*file, 0, &fingerprint);
    ASSERT_TRUE(whole) << length;
    EXPECT_TRUE(whole->bytes() == plain) << length;
    EXPECT_EQ(fingerprint, core::sha256(plain)) << length;
  }
}

// Two readers fill the pieces ahead at once, each at its own pace (most reads quick, some slow, so
// that one reader runs ahead of the other): every piece must land whole and in its place.
TEST(CipherFile, TwoReadersKeepThePiecesInPlace) {
  Bytes plain(61 * 256 * 1024 + 777);
  std::mt19937 random(11);
  for (auto& b : plain) b = static_cast<std::uint8_t>(random());
  std::atomic<unsigned> calls{0};
  auto read = [&](std::uint64_t offset, std::span<std::uint8_t> out) -> Expected<void, core::IoError> {
    if (calls++ % 7 == 3) std::this_thread::sleep_for(std::chrono::microseconds(500));
    std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return {};
  };
  for (int round = 0; round < 8; ++round) {
    core::Sha256Digest fingerprint{};
    auto whole = read_whole_in_pieces(plain.size(), 0, read, &fingerprint, 2);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(whole->bytes() == plain) << round;
    EXPECT_EQ(fingerprint, core::sha256(plain));
  }
}

// A stop raised once a whole read of a large file has begun (here, as the second piece is read) ends
// it before the next piece is taken in: Cancelled, a few pieces read of forty, and neither the
// fingerprint nor its hashing handed out.
TEST(CipherFile, AStopEndsAWholeReadBetweenPieces) {
  constexpr std::size_t kPiece = 256 * 1024, kPieces = 40;
  const Bytes plain = pattern(kPieces * kPiece + 100);
  for (bool encrypted : {true, false}) {
    for (bool beside : {true, false}) {
      SCOPED_TRACE(fmt::format("encrypted {}, hashing beside {}", encrypted, beside));
      MemorySource source;
      source.files["ab/file"] = encrypted ? encrypt(plain) : plain;
      auto file = encrypted ? open(source) : Expected<CipherFile, BackupError>(open_plain_file(source, "ab/file", plain.size()));
      ASSERT_TRUE(file);
      source.ranges.clear();
      std::atomic<bool> stop{false};
      source.on_read = [&](std::size_t read) {
        if (read == 1) stop = true;
      };
      std::optional<core::Sha256Beside> hashing;
      core::Sha256Digest fingerprint{};
      auto whole = beside ? read_cipher_file_hashing(*file, 0, &hashing, &stop)
                          : read_cipher_file(*file, 0, &fingerprint, &stop);
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error().kind(), BackupError::Kind::Cancelled);
      EXPECT_FALSE(hashing);
      EXPECT_EQ(fingerprint, core::Sha256Digest{});
      EXPECT_LT(source.ranges.size(), 8u);
    }
  }
}

}  // namespace
}  // namespace tarnik::backup
