// Writing and reading kept files (layout in kept_file_format.hpp).
//
// KeptFileWriter seals plaintext as it arrives, 16 KiB at a time, into one of three outputs: a
// byte sink, an open file descriptor it owns, or a buffer in memory. The header goes out when the
// writer is made; a chunk is sealed only when the next plaintext arrives or at finish(), so the
// last chunk is always the one that carries the length. Finishing answers the SHA-256 of the
// plaintext; a large write is hashed on a second thread while this one seals it, straight from the
// caller's buffer, and the write returns only when both are done, so no plaintext is kept beyond
// the chunk being sealed. After a failed write the writer refuses
// everything and sends nothing more.
//
// KeptFileReader opens a kept file and checks its header and its last chunk at once, so a file
// that was cut, extended or written under another key fails at opening. It reads any range
// afterwards, decrypting only the chunks it touches. Chunks opened for a part of their bytes (a
// database's pages) are kept, up to 1 MiB of them, for reads that come back; the least recently
// used one gives up its room first and is zeroed then. Chunks wanted whole are opened straight
// into the caller's buffer and not kept. Its reads are positioned reads, so one reader may serve
// several threads: the cache is theirs in turn, and chunks opened whole for one thread are opened
// while others read.
//
// Both own their copy of the CopyKey and every plaintext buffer, and zero them when they are
// dropped; a chunk buffer is zeroed after every seal and on every failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <variant>

#include "engine/core/expected.hpp"
#include "engine/core/hash.hpp"
#include "engine/core/secure.hpp"
#include "engine/core/sha256_beside.hpp"
#include "engine/core/io_error.hpp"
#include "engine/core/platform/files.hpp"
#include "engine/kept/kept_file_format.hpp"
#include "engine/kept/keys.hpp"

namespace tarnik::kept {

class ChunkSealer;

// Any stream that takes bytes whole (the phone's upload, for one).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Expected<void, core::IoError> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// What a finished writer made.
struct FinishedKeptFile {
  core::Sha256Digest sha256{};      // of the plaintext, taken before sealing
  FileId file_id{};
  std::uint64_t plaintext_length = 0;
  std::uint64_t sealed_length = 0;  // header included
};

class KeptFileWriter {
 public:
  enum class State { Open, Finished, Failed };

  // Each draws a fresh FileId and writes the header before answering. `to_sink` keeps a reference:
  // the sink must outlive the writer. `to_file` takes the descriptor and closes it when dropped
  // (without syncing: a caller that needs the file durable syncs it).
  static Expected<KeptFileWriter, core::IoError> to_sink(ByteSink& sink, const CopyKey& key);
  static Expected<KeptFileWriter, core::IoError> to_file(core::platform::FileDescriptor fd, const CopyKey& key);
  static Expected<KeptFileWriter, core::IoError> to_memory(const CopyKey& key);

  KeptFileWriter(KeptFileWriter&&) noexcept;
  KeptFileWriter& operator=(KeptFileWriter&&) noexcept;
  ~KeptFileWriter();

  // Refused with "this kept file is already finished" or "an earlier write to this kept file
  // failed" (kind other) unless the writer is open.
  Expected<void, core::IoError> write(std::span<const std::uint8_t> plaintext);
  // Seals what is buffered as the last chunk (also when that is nothing or a whole chunk).
  Expected<FinishedKeptFile, core::IoError> finish();
  // The sealed bytes of a memory writer (empty for the other outputs); the writer keeps none.
  core::SecureBytes take_sealed();

  State state() const { return state_; }
  const FileId& file_id() const { return file_id_; }
  std::uint64_t plaintext_length() const { return plaintext_length_; }
  std::uint64_t sealed_length() const { return sealed_length_; }

 private:
  using Output = std::variant<ByteSink*, core::platform::FileDescriptor, core::SecureBytes>;
  KeptFileWriter(Output output, const CopyKey& key, const FileId& file_id);
  static Expected<KeptFileWriter, core::IoError> create(Output output, const CopyKey& key);
  Expected<void, core::IoError> check_state() const;
  Expected<void, core::IoError> emit(std::span<const std::uint8_t> bytes);
  Expected<void, core::IoError> seal_chunk(bool last);
  std::size_t chunk_at() const;
  void hand_over(std::size_t end);

  Output output_;
  format::Header header_{};
  FileId file_id_{};
  std::unique_ptr<ChunkSealer> sealer_;  // holds its own copy of the key
  core::SecureBytes chunk_;  // a sealed chunk and its tag, on its way out
  // The plaintext, copied in chunk by chunk round a ring of a few slices, each slice handed to the
  // hashing as it fills and written over only once hashed: the caller's bytes are theirs again at
  // once, and the hashing never waits for the caller. Grows to its full size as the first bytes come.
  core::SecureBytes staged_;
  std::size_t buffered_ = 0;    // of the chunk being filled, at chunk_at()
  std::size_t unhanded_ = 0;    // where in the ring the bytes not yet handed to the hashing begin
  std::uint64_t next_chunk_ = 0;
  core::Sha256Beside sha256_;  // after staged_: dropped first, so that it looks at staged_ no more
  std::uint64_t plaintext_length_ = 0;
  std::uint64_t sealed_length_ = 0;
  State state_ = State::Open;
};

class KeptFileReader {
 public:
  KeptFileReader(KeptFileReader&&) noexcept;
  KeptFileReader& operator=(KeptFileReader&&) noexcept;
  ~KeptFileReader();

  const FileId& file_id() const;
  std::uint32_t chunk_size() const;
  std::uint64_t chunk_count() const;
  std::uint64_t plaintext_length() const;

 private:
  struct State;
  explicit KeptFileReader(std::unique_ptr<State> state);
  friend Expected<KeptFileReader, core::IoError> open_kept_descriptor(core::platform::FileDescriptor fd,
                                                                   const CopyKey& key);
  friend Expected<void, core::IoError> read_kept_at(const KeptFileReader& reader, std::uint64_t offset,
                                              std::span<std::uint8_t> destination);

  std::unique_ptr<State> state_;
};

// Opens and checks a kept file: the header, the layout its size gives, and the last chunk. The
// system's errors are passed on; the format's are of kind invalid data.
Expected<KeptFileReader, core::IoError> open_kept_file(const std::filesystem::path& path, const CopyKey& key);
// The same over a descriptor open for reading, which the reader takes.
Expected<KeptFileReader, core::IoError> open_kept_descriptor(core::platform::FileDescriptor fd, const CopyKey& key);

// Fills `destination` with the plaintext from `offset`. Reading past the end fails with "read past
// the end of a kept file" (unexpected end of file); a read of 0 bytes at the very end succeeds.
Expected<void, core::IoError> read_kept_at(const KeptFileReader& reader, std::uint64_t offset,
                                     std::span<std::uint8_t> destination);
// The whole plaintext.
Expected<core::SecureBytes, core::IoError> read_kept_file(const KeptFileReader& reader);

// A cursor over a reader, for handing a kept file out as a readable stream.
class KeptStream {
 public:
  explicit KeptStream(KeptFileReader reader) : reader_(std::move(reader)) {}
  // Reads up to out.size() bytes at the cursor and moves past them; 0 at the end.
  Expected<std::size_t, core::IoError> read(std::span<std::uint8_t> out);
  std::uint64_t position() const { return position_; }
  const KeptFileReader& reader() const { return reader_; }

 private:
  KeptFileReader reader_;
  std::uint64_t position_ = 0;
};

}  // namespace tarnik::kept
