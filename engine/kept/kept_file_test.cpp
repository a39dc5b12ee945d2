// Kept files: round trips at the sizes around a chunk, every damage the format must catch fed
// through one helper, the writer's refusals, concurrent reads, and PyNaCl reading and writing the
// same layout.
#include "engine/kept/kept_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "engine/core/encoding.hpp"
#include "engine/core/hash.hpp"
#include "engine/kept/chunk_cipher.hpp"
#include "tests/support/kept_files.hpp"

namespace tarnik::kept {
namespace {

using namespace testing;

// Must equal the chunk size the writer puts in the header. It is spelled out here, not taken from
// kWrittenChunkSize, so a change there shows up as wrong file sizes below.
constexpr std::size_t kChunk = 16384;
// A whole chunk as stored, with its tag: 16400 bytes, so chunk i of a written file starts at 32 +
// i * kStored.
constexpr std::size_t kStored = kChunk + 16;

// Answers the result of opening unchecked, because the damage tests expect it to fail. The counter
// gives each call a file name of its own within the run, so a reader still open on an earlier file
// keeps its bytes. It is not synchronised: call this from one thread.
Expected<KeptFileReader, core::IoError> open_bytes(const TempDir& dir, const Bytes& sealed, const CopyKey& key) {
  static int counter = 0;
  fs::path file = dir.path / ("k" + std::to_string(counter++));
  write_file(file, sealed);
  return open_kept_file(file, key);
}

// Each length is sealed in memory, written to disk and read back three ways: whole, in ranges
// across chunk edges, and as a stream. The stream comes last because it takes the reader over.
TEST(KeptFile, RoundTripsAtChunkEdges) {
  struct Case {
    std::size_t length;
    std::uint64_t file_size;
  };
  // File size is 32 for the header plus 16 per chunk plus the plaintext. A full kChunk still fits
  // one chunk (32 + 16384 + 16 = 16432), and one byte more costs a second tag (16449). In 3 *
  // kChunk + 7, the 23 is the 7 bytes left over and their tag.
  const Case cases[] = {
      {0, 48}, {1, 49}, {kChunk - 1, 32 + kStored - 1}, {kChunk, 16432}, {kChunk + 1, 16449},
      {3 * kChunk + 7, 32 + 3 * kStored + 23},
      // Written in large pieces, hashed beside the sealing: ending within the first slice the
      // hashing takes, at its end, at the end of the ring the plaintext is staged round, and going
      // round it more than twice.
      {20 * kChunk + 5, 32 + 20 * kStored + 21}, {16 * kChunk, 32 + 16 * kStored}, {64 * kChunk, 32 + 64 * kStored},
      {150 * kChunk + 5, 32 + 150 * kStored + 21},
  };
  TempDir dir;
  CopyKey key = test_key(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes plain = pattern(c.length);
    auto writer = KeptFileWriter::to_memory(key);
    ASSERT_TRUE(writer);
    // Neither step divides the chunk size, so writes straddle chunk edges: 7000 takes several
    // writes to fill a chunk, 100000 covers about six chunks at once. For length 0 the loop does
    // not run, and finish() alone must produce the single empty chunk.
    const std::size_t step = c.length > 10 * kChunk ? 100000 : 7000;
    for (std::size_t at = 0; at < plain.size(); at += step)
      ASSERT_TRUE(writer->write(std::span(plain).subspan(at, std::min<std::size_t>(step, plain.size() - at))));
    auto finished = writer->finish();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->sha256, core::sha256(plain));
    EXPECT_EQ(finished->plaintext_length, c.length);
    EXPECT_EQ(finished->sealed_length, c.file_size);
    // Taking the bytes empties the writer, so this is done once, after finish(). The size check
    // that follows holds the writer's own count against what it really put out.
    Bytes sealed = to_bytes(writer->take_sealed().span());
    ASSERT_EQ(sealed.size(), c.file_size);

    auto reader = open_bytes(dir, sealed, key);
    ASSERT_TRUE(reader) << reader.error().text();
    EXPECT_EQ(reader->file_id(), finished->file_id);
    EXPECT_EQ(reader->plaintext_length(), c.length);
    // Rounds up, so kChunk + 1 gives 2. The floor of 1 is for the empty file, which still has a
    // chunk holding only a tag.
    EXPECT_EQ(reader->chunk_count(), std::max<std::size_t>(1, (c.length + kChunk - 1) / kChunk));
    auto whole = read_kept_file(*reader);
    ASSERT_TRUE(whole);
    EXPECT_EQ(to_bytes(whole->span()), plain);

    // Ranges that start and end on either side of each chunk boundary.
    for (std::size_t boundary = kChunk; boundary < c.length; boundary += kChunk)
      for (std::size_t from : {boundary - 3, boundary, boundary + 1}) {
        // Long enough to cross two edges: from boundary - 3 it takes 3 bytes of one chunk, the
        // whole next one and 2 bytes of a third, which mixes cached chunks with ones opened
        // straight into the destination. It is clipped at the end of the file; for kChunk + 1,
        // starting at boundary + 1 leaves n = 0, a read of nothing at the very end that must
        // succeed.
        std::size_t n = std::min<std::size_t>(kChunk + 5, c.length - from);
        Bytes got(n);
        ASSERT_TRUE(read_kept_at(*reader, from, got));
        EXPECT_EQ(got, Bytes(plain.begin() + from, plain.begin() + from + n));
      }

    KeptStream stream(std::move(*reader));
    Bytes streamed, piece(1000);
    // Only the first n bytes of a piece are new, since the last read is usually short. The 0
    // answered at the end of the plaintext stops the loop.
    for (std::size_t n; (n = *stream.read(piece)) > 0;) streamed.insert(streamed.end(), piece.begin(), piece.begin() + n);
    EXPECT_EQ(streamed, plain);
  }
}

// Keeps what it was sent and counts the calls, the failing one included. The failing write adds no
// bytes, so `bytes` holds just what was accepted.
struct RecordingSink : ByteSink {
  Bytes bytes;
  int writes = 0;
  int fail_at = -1;  // the write (counted from 0) that fails
  Expected<void, core::IoError> write_all(std::span<const std::uint8_t> b) override {
    // Compares the count before this call. With fail_at = 1 the header (write 0) passes and the
    // first chunk fails, leaving writes at 2; the default -1 matches no call.
    if (writes++ == fail_at) return unexpected(core::IoError::system(ENOSPC));
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
};

TEST(KeptFile, SinkAndFileOutputsReadBack) {
  TempDir dir;
  CopyKey key = test_key(2);
  Bytes plain = pattern(2 * kChunk + 100);

  RecordingSink sink;
  auto to_sink = KeptFileWriter::to_sink(sink, key);
  // The && stops at the first step that fails, so finish() is not called on a writer whose write
  // was refused.
  ASSERT_TRUE(to_sink && to_sink->write(plain) && to_sink->finish());
  EXPECT_EQ(sink.writes, 4);  // the header, then each chunk as it is sealed

  fs::path file = dir.path / "f";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  {
    // The writer takes the descriptor and closes it at the end of this block, so the test must not
    // close fd itself. The file is read back only after that.
    auto to_file = KeptFileWriter::to_file(core::platform::FileDescriptor(fd), key);
    ASSERT_TRUE(to_file && to_file->write(plain) && to_file->finish());
  }
  for (const Bytes& sealed : {sink.bytes, read_file(file)}) {
    auto reader = open_bytes(dir, sealed, key);
    ASSERT_TRUE(reader);
    EXPECT_EQ(to_bytes(read_kept_file(*reader)->span()), plain);
  }
  EXPECT_NE(sink.bytes, read_file(file));  // each writer draws its own FileId
}

TEST(KeptFile, WriterRefusesAfterFinishAndAfterFailure) {
  CopyKey key = test_key(3);
  auto writer = KeptFileWriter::to_memory(key);
  // Finishing without any write is allowed and makes a complete empty file, which is enough to
  // reach the Finished state.
  ASSERT_TRUE(writer->finish());
  EXPECT_EQ(error_of(writer->write(pattern(1))).text(), "this kept file is already finished");
  EXPECT_EQ(error_of(writer->finish()).text(), "this kept file is already finished");

  RecordingSink sink;
  sink.fail_at = 1;  // the first chunk
  auto failing = KeptFileWriter::to_sink(sink, key);
  ASSERT_TRUE(failing);
  ASSERT_TRUE(failing->write(pattern(kChunk)));  // buffered, not yet sealed
  // This byte shows that the buffered chunk is not the last one, so only now is it sealed and
  // sent, and the sink's error comes back from this call, not from the write that filled the
  // chunk.
  auto error = failing->write(pattern(1));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().error_number(), ENOSPC);
  EXPECT_EQ(failing->state(), KeptFileWriter::State::Failed);
  auto write_again = failing->write(pattern(1));
  auto finish_again = failing->finish();
  ASSERT_FALSE(write_again);
  ASSERT_FALSE(finish_again);
  for (const core::IoError& refused : {write_again.error(), finish_again.error()}) {
    EXPECT_EQ(refused.text(), "an earlier write to this kept file failed");
    EXPECT_EQ(refused.kind(), core::IoError::Kind::Other);
  }
  EXPECT_EQ(sink.bytes.size(), 32u);  // the header only
  // The header and the failed chunk. The two refused calls after the failure did not reach the
  // sink.
  EXPECT_EQ(sink.writes, 2);
}

// Damage done to a sealed file of three chunks, and what must catch it: opening the file, or
// reading it whole once it opened.
struct Damage {
  std::string name;
  // Takes the sealed file by value, so each damage starts from an intact copy. `other` is the same
  // plaintext sealed under the same key by another writer, hence with another FileId.
  std::function<Bytes(Bytes sealed, const Bytes& other)> apply;
  // True when the header, the layout or the last chunk gives the damage away. Damage confined to
  // earlier chunks shows only once they are read.
  bool fails_at_open;
  core::IoError::Kind kind;
  std::string text;
};

Bytes cut(Bytes b, std::size_t size) { return Bytes(b.begin(), b.begin() + size); }
// Flipping one bit changes the byte whatever it held, which storing a fixed value would not.
Bytes flip(Bytes b, std::size_t at) { b[at] ^= 0x01; return b; }
Bytes put_be32(Bytes b, std::size_t at, std::uint32_t v) { core::write_be<std::uint32_t>(b.data() + at, v); return b; }

TEST(KeptFile, EveryDamageIsCaught) {
  const std::string integrity = "kept file failed its integrity check (changed, truncated or reordered)";
  const auto data = core::IoError::Kind::InvalidData;
  const std::size_t last = 32 + 2 * kStored;  // where the third (last) chunk starts
  // Opening derives the layout from the file size. Cut at `last`, the file looks like two whole
  // chunks, but the second was sealed with last flag 0 and is now opened with 1. Fifteen bytes
  // past `last` are too few for a tag, which is caught before any decryption. With chunk size 8192
  // the body of 33316 bytes splits into four stored chunks of 8208 and a last one of 484, a
  // possible layout, so only the tag check can refuse it.
  const std::vector<Damage> damages = {
      {"47 bytes", [](Bytes b, auto&) { return cut(b, 47); }, true, data, "kept file is too short to be complete"},
      {"cut at a chunk boundary", [=](Bytes b, auto&) { return cut(b, last); }, true, data, integrity},
      {"cut inside the last chunk, under a tag left", [=](Bytes b, auto&) { return cut(b, last + 15); }, true, data,
       "kept file is truncated"},
      {"cut inside the last chunk", [](Bytes b, auto&) { return cut(b, b.size() - 1); }, true, data, integrity},
      {"one byte added", [](Bytes b, auto&) { b.push_back(0); return b; }, true, data, integrity},
      {"a whole chunk added", [](Bytes b, auto&) { b.resize(b.size() + kStored); return b; }, true, data, integrity},
      {"magic", [](Bytes b, auto&) { return flip(b, 0); }, true, data, "not a Tarnik Import kept file"},
      {"version 2", [](Bytes b, auto&) { b[8] = 2; return b; }, true, data, "kept file has an unknown format version"},
      {"algorithm 2", [](Bytes b, auto&) { b[9] = 2; return b; }, true, data, "kept file has an unknown format version"},
      {"reserved", [](Bytes b, auto&) { b[11] = 1; return b; }, true, data, "kept file has an unknown format version"},
      {"chunk size 1023", [](Bytes b, auto&) { return put_be32(b, 12, 1023); }, true, data,
       "kept file has an impossible chunk size"},
      {"chunk size 1048577", [](Bytes b, auto&) { return put_be32(b, 12, 1048577); }, true, data,
       "kept file has an impossible chunk size"},
      {"another accepted chunk size", [](Bytes b, auto&) { return put_be32(b, 12, 8192); }, true, data, integrity},
      {"another FileId", [](Bytes b, auto&) { return flip(b, 20); }, true, data, integrity},
      {"last tag", [](Bytes b, auto&) { return flip(b, b.size() - 1); }, true, data, integrity},
      {"first chunk's ciphertext", [](Bytes b, auto&) { return flip(b, 40); }, false, data, integrity},
      {"first two chunks swapped", [](Bytes b, auto&) {
         // Both chunks are full size and the last one is untouched, so the file opens. Reading
         // fails because each chunk's index is part of its nonce and associated data.
         std::swap_ranges(b.begin() + 32, b.begin() + 32 + kStored, b.begin() + 32 + kStored);
         return b;
       }, false, data, integrity},
      {"first chunk of another file", [](Bytes b, const Bytes& other) {
         // Key, index and plaintext are all the same here; only the FileId, in the nonce and in
         // the header bytes of the associated data, tells the two chunks apart.
         std::copy(other.begin() + 32, other.begin() + 32 + kStored, b.begin() + 32);
         return b;
       }, false, data, integrity},
  };
  TempDir dir;
  CopyKey key = test_key(4);
  Bytes plain = pattern(2 * kChunk + 500);
  Bytes sealed = seal(plain, key);
  Bytes other = seal(plain, key);
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    auto reader = open_bytes(dir, d.apply(sealed, other), key);
    // Declared outside the branch because `error` may point into it and is used after the branch
    // ends.
    Expected<core::SecureBytes, core::IoError> whole = unexpected(core::IoError::other("not opened"));
    const core::IoError* error = nullptr;
    if (!reader) {
      error = &reader.error();
    } else {
      whole = read_kept_file(*reader);
      if (!whole) error = &whole.error();
    }
    ASSERT_NE(error, nullptr) << "not caught";
    // Checks at which stage the damage was caught, not only that it was.
    EXPECT_EQ(!reader, d.fails_at_open);
    EXPECT_EQ(error->kind(), d.kind);
    EXPECT_EQ(error->text(), d.text);
  }
}

TEST(KeptFile, AnotherKeyFailsAtOpening) {
  TempDir dir;
  auto reader = open_bytes(dir, seal(pattern(100), test_key(5)), test_key(6));
  ASSERT_FALSE(reader);
  // A wrong key gives the same text as damage, since a tag that does not match cannot say which of
  // the two is the cause.
  EXPECT_EQ(reader.error().text(), "kept file failed its integrity check (changed, truncated or reordered)");
  // Here the system's own error comes through, with its number, instead of one of the format's.
  auto missing = open_kept_file(dir.path / "none", test_key(5));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), core::IoError::Kind::NotFound);
  EXPECT_EQ(missing.error().error_number(), ENOENT);
}

TEST(KeptFile, ReadsStopAtTheEnd) {
  TempDir dir;
  CopyKey key = test_key(7);
  auto reader = open_bytes(dir, seal(pattern(kChunk + 10), key), key);
  ASSERT_TRUE(reader);
  std::uint64_t end = reader->plaintext_length();
  Bytes one(1), none;
  EXPECT_TRUE(read_kept_at(*reader, end, none));
  // The first offset past the end, one beyond it, and one far outside the last chunk. The reader
  // compares the offset with the length before it subtracts, so the larger ones cannot wrap round
  // into a valid range.
  for (std::uint64_t offset : {end, end + 1, end - 1 + 2 * kChunk}) {
    auto past = read_kept_at(*reader, offset, one);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind(), core::IoError::Kind::UnexpectedEof);
    EXPECT_EQ(past.error().text(), "read past the end of a kept file");
  }
  Bytes two(2);
  // One byte is left but two are asked for: the read is refused as a whole, not shortened as
  // KeptStream::read would do.
  EXPECT_FALSE(read_kept_at(*reader, end - 1, two));
}

// One reader shared by threads reading random ranges: each must see its own bytes, whatever the
// others put in the chunk cache meanwhile or pushed out of it (the file has more chunks than the
// cache holds), and while others open whole chunks straight into their own buffers.
TEST(KeptFile, ConcurrentReadsSeeTheirOwnBytes) {
  TempDir dir;
  CopyKey key = test_key(8);
  Bytes plain = pattern(100 * kChunk + 123);
  // 101 chunks against a cache of 1 MiB / 16384 = 64, so chunks are pushed out while the threads
  // run.
  auto reader = open_bytes(dir, seal(plain, key), key);
  ASSERT_TRUE(reader);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Seeded with the thread's number, so each thread asks for the same ranges on every run;
      // only their interleaving varies.
      std::mt19937 random(t);
      for (int i = 0; i < 300; ++i) {
        std::size_t from = random() % plain.size();
        std::size_t n = random() % 3000;
        // Every third read starts on a chunk edge (20000 becomes 16384) and may span nearly six
        // chunks, which sends it down the path that opens whole chunks outside the lock. The comma
        // keeps both assignments under the if.
        if (i % 3 == 0) from -= from % kChunk, n = random() % (6 * kChunk);
        n = std::min(n, plain.size() - from);
        Bytes got(n);
        if (!read_kept_at(*reader, from, got) || !std::equal(got.begin(), got.end(), plain.begin() + from)) ++wrong;
      }
    });
  // Joined before `wrong` is read, and before the reader and the plaintext the threads use go
  // away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// The AEAD as the draft for XChaCha20-Poly1305 gives it (its section A.3.1), through libsodium's
// construction and through the writer's sealer and the reader's opener.
TEST(KeptFile, PrimitiveMatchesTheDraftVector) {
  auto hex = [](std::string_view s) { return *core::hex_decode(s); };
  Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string text = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
                     "sunscreen would be it.";
  Bytes buffer(text.begin(), text.end());
  buffer.resize(text.size() + 16);
  // sodium_init answers 1 when the library was already set up, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  // Encrypts in place, with the tag written directly after the ciphertext. The buffer was grown by
  // 16 bytes beforehand to make room for it.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt_detached(buffer.data(), buffer.data() + text.size(), nullptr,
                                                                buffer.data(), text.size(), ad.data(), ad.size(),
                                                                nullptr, nonce.data(), key.data()), 0);
  EXPECT_EQ(core::hex_encode(buffer),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
            "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
            "21f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");

  // The writer's sealer, which takes the subkey once per file, gives the same bytes; the reader's
  // opener opens them back, and a changed tag fails and leaves no plaintext.
  CopyKey copy_key(std::span<const std::uint8_t, CopyKey::kSize>(key.data(), CopyKey::kSize));
  // The 24-byte nonce is split as in a kept file: the first 16 bytes, where the FileId goes, are
  // given once to the sealer, and the last 8, where the chunk index goes, are given with each
  // chunk.
  auto tail = std::span<const std::uint8_t, 8>(nonce.data() + 16, 8);
  Bytes ours(text.begin(), text.end());
  ours.resize(text.size() + 16);
  Bytes apart(text.size() + 16);
  {
    ChunkSealer sealer(copy_key, std::span<const std::uint8_t, 16>(nonce.data(), 16));
    ChunkSealer moved = std::move(sealer);  // a writer's sealer moves with it
    ASSERT_TRUE(moved.seal(tail, ad, std::span(ours).first(text.size()), std::span(ours).first(text.size()),
                           std::span(ours).subspan(text.size()).first<16>()));
    // Same nonce, same text, but read from its own place and sealed into another buffer, as
    // happens when the source must stay unchanged.
    ASSERT_TRUE(moved.seal(tail, ad, core::as_bytes(text), std::span(apart).first(text.size()),
                           std::span(apart).subspan(text.size()).first<16>()));
  }
  EXPECT_EQ(ours, buffer);  // sealed in place
  EXPECT_EQ(apart, buffer);  // and from the text where it is
  ChunkOpener opener(copy_key, std::span<const std::uint8_t, 16>(nonce.data(), 16));
  Bytes sealed(buffer.begin(), buffer.end() - 16);
  Bytes tag(buffer.end() - 16, buffer.end());
  Bytes opened = sealed;
  ASSERT_TRUE(opener.open(tail, ad, opened, std::span<const std::uint8_t, 16>(tag.data(), 16)));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), text);
  tag[3] ^= 1;
  Bytes damaged = sealed;
  EXPECT_FALSE(opener.open(tail, ad, damaged, std::span<const std::uint8_t, 16>(tag.data(), 16)));
  // A failed open must leave zeros, not the ciphertext or unverified plaintext.
  EXPECT_EQ(damaged, Bytes(sealed.size(), 0));
}

TEST(KeptFileOracle, PyNaClReadsWhatWeWrite) {
  TempDir dir;
  CopyKey key = test_key(9);
  // One call serves all the files: their paths are appended to the arguments, and one line of
  // length and SHA-256 is expected for each, in the same order.
  std::string args = "read " + key_hex(key), expected;
  for (std::size_t length : {std::size_t{0}, kChunk, kChunk + 1, 3 * kChunk + 999}) {
    Bytes plain = pattern(length);
    fs::path file = dir.path / ("w" + std::to_string(length));
    write_file(file, seal(plain, key));
    args += " " + file.string();
    expected += std::to_string(length) + " " + core::sha256_hex(plain).value() + "\n";
  }
  EXPECT_EQ(oracle(args), expected);
}

TEST(KeptFileOracle, WeReadWhatPyNaClWrites) {
  TempDir dir;
  CopyKey key = test_key(10);
  // The smallest and the largest chunk size a reader accepts, each with a short last chunk (the
  // first with more chunks than the reader opens from one read).
  for (auto [chunk_size, length] : {std::pair{1024, 100000}, std::pair{1048576, 1048576 + 3}, std::pair{16384, 0}}) {
    SCOPED_TRACE(chunk_size);
    fs::path file = dir.path / ("p" + std::to_string(chunk_size));
    // The other side makes its own plaintext from the length alone, and it must match
    // pattern(length) for the comparison below. With 1024-byte chunks, 100000 bytes make 98
    // chunks, which the reader opens as 64 and then 34.
    oracle("write " + key_hex(key) + " " + std::to_string(chunk_size) + " " + std::to_string(length) + " " + file.string());
    auto reader = open_kept_file(file, key);
    ASSERT_TRUE(reader) << reader.error().text();
    EXPECT_EQ(reader->chunk_size(), static_cast<std::uint32_t>(chunk_size));
    EXPECT_EQ(to_bytes(read_kept_file(*reader)->span()), pattern(length));
  }
}

}  // namespace
}  // namespace tarnik::kept
