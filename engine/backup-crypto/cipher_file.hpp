// Random access to one kept backup file, plain or encrypted, without decrypting more than a read
// touches. Every read goes through the FileSource; a CipherFile holds no cache and no descriptor.
//
// The encrypted form of a backup file: the plaintext padded with PKCS#7 (1 to 16 bytes, each
// holding the padding length), encrypted with AES-256-CBC under the file's own 32-byte key and an
// all-zero initial vector. The kept file holds exactly that ciphertext, a whole number of 16-byte
// blocks. Block b decrypts with the ciphertext of block b - 1 (the initial vector for block 0) as
// its chaining value, so any range costs at most two reads of the kept copy: the chaining block
// and the ciphertext. A block-aligned read of up to 64 KiB (a database page) takes both in one read
// through a buffer of ciphertext the file keeps. The plaintext length excludes the padding, so no
// read hands it out.
//
// A CipherFile is used by one thread at a time. Dropping it zeroes its key schedule.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backup-crypto/aes.hpp"
#include "engine/backup-crypto/backup_error.hpp"
#include "engine/backup-crypto/file_source.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/hash.hpp"
#include "engine/core/secure.hpp"
#include "engine/core/sha256_beside.hpp"
#include "engine/core/io_error.hpp"

namespace tarnik::backup {

inline constexpr AesBlock kZeroIv{};

class PlainBytes;

class CipherFile {
 public:
  CipherFile(CipherFile&&) noexcept = default;
  CipherFile& operator=(CipherFile&&) noexcept = default;

  const std::string& path() const { return path_; }
  bool encrypted() const { return key_.has_value(); }
  std::uint64_t plaintext_length() const { return plaintext_length_; }

 private:
  CipherFile(const FileSource& source, std::string_view path, std::optional<AesDecryptKey> key, const AesBlock& iv,
             std::uint64_t plaintext_length)
      : source_(&source), path_(path), key_(std::move(key)), iv_(iv), plaintext_length_(plaintext_length) {}
  friend CipherFile open_plain_file(const FileSource&, std::string_view, std::uint64_t);
  friend Expected<CipherFile, BackupError> open_cipher_file(const FileSource&, std::string_view, AesDecryptKey,
                                                            const AesBlock&, std::uint64_t, std::string_view);
  friend Expected<void, core::IoError> read_cipher_at(const CipherFile&, std::uint64_t, std::span<std::uint8_t>);
  friend Expected<core::SecureBytes, core::IoError> decrypt_blocks(const CipherFile&, std::uint64_t, std::uint64_t);
  friend Expected<PlainBytes, BackupError> read_cipher_file_hashing(const CipherFile&, std::uint64_t,
                                                                    std::optional<core::Sha256Beside>*,
                                                                    const std::atomic<bool>*);

  const FileSource* source_;
  std::string path_;
  std::optional<AesDecryptKey> key_;
  AesBlock iv_{};
  std::uint64_t plaintext_length_ = 0;
  mutable std::vector<std::uint8_t> joined_;  // ciphertext only: a chaining block and the blocks after it
};

// A plain file of `kept_length` bytes; with 0 it is the empty form, which never reads the copy.
CipherFile open_plain_file(const FileSource& source, std::string_view path, std::uint64_t kept_length);

// An encrypted file: checks that the kept length is a whole, non-zero number of blocks and that
// the last block ends in valid padding, which gives the plaintext length. A failed check is
// Damaged, naming the file by `name`, its display name (domain "/" path); a failed read is Io. The
// key schedule is dropped (and zeroed) on failure.
Expected<CipherFile, BackupError> open_cipher_file(const FileSource& source, std::string_view path,
                                                   AesDecryptKey key, const AesBlock& iv, std::uint64_t kept_length,
                                                   std::string_view name);

// Fills `destination` with the plaintext at `offset`. Reading past the plaintext fails with "read
// past the end of the plaintext" (invalid input); reading 0 bytes at the end succeeds. Reads that
// start and end on block boundaries decrypt in the destination itself.
Expected<void, core::IoError> read_cipher_at(const CipherFile& file, std::uint64_t offset,
                                             std::span<std::uint8_t> destination);

// The plaintext of `count` blocks from block `first`, in a new buffer (encrypted files only).
Expected<core::SecureBytes, core::IoError> decrypt_blocks(const CipherFile& file, std::uint64_t first,
                                                          std::uint64_t count);

// Plaintext on its way to the messages store, in the store's own buffer type: wiped, spare
// capacity included, when dropped unless it was released.
class PlainBytes {
 public:
  PlainBytes() = default;
  explicit PlainBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  PlainBytes(PlainBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  PlainBytes& operator=(PlainBytes&& other) noexcept;
  PlainBytes(const PlainBytes&) = delete;
  PlainBytes& operator=(const PlainBytes&) = delete;
  ~PlainBytes() { wipe(); }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  std::vector<std::uint8_t> release() && { return std::move(bytes_); }

 private:
  void wipe() noexcept;
  std::vector<std::uint8_t> bytes_;
};

// Reads one piece of a file: `destination` filled with the bytes at `offset`.
using PieceReader = std::function<Expected<void, core::IoError>(std::uint64_t offset, std::span<std::uint8_t> destination)>;
// Works on one piece in place, the pieces handed over in order.
using PieceStep = std::function<Expected<void, core::IoError>(std::span<std::uint8_t> piece)>;

// A file of `length` bytes read whole through `read` into a buffer with room for `extra_capacity`
// more bytes, so that a write-ahead log replayed into it later grows it in place. The pieces pass
// through small wiped buffers and are appended, so the large one is never zero-filled before it is
// written; with `fingerprint`, their SHA-256 is taken on a second thread while the next piece is
// read. The pieces ahead are read on `readers` threads (1 or 2): with 2, `read` is called from both
// at once, for different pieces. Fails with the read's error, or "not enough memory to hold the
// file".
Expected<PlainBytes, core::IoError> read_whole_in_pieces(std::uint64_t length, std::uint64_t extra_capacity,
                                                         const PieceReader& read,
                                                         core::Sha256Digest* fingerprint = nullptr,
                                                         std::size_t readers = 1);
// As read_whole_in_pieces, but the SHA-256 is not waited for: on success `hashing` holds it, still
// being taken over the returned bytes, which must stay where they are and be changed only as
// Sha256Beside::keep_original allows until it is finished or dropped (drop it before the bytes). On
// failure `hashing` is left as it was.
Expected<PlainBytes, core::IoError> read_whole_hashing(std::uint64_t length, std::uint64_t extra_capacity,
                                                       const PieceReader& read,
                                                       std::optional<core::Sha256Beside>& hashing,
                                                       std::size_t readers = 1);

// The whole plaintext of a file, as read_whole_in_pieces gives it, the pieces read on two threads
// (so the file's source must take reads from several threads at once) and decrypted in order on
// the caller's. A failure is Io. With `stop`, the flag is looked at before each piece: once it is
// set the read fails with Cancelled, its threads stopped and the plaintext read so far wiped.
Expected<PlainBytes, BackupError> read_cipher_file(const CipherFile& file, std::uint64_t extra_capacity,
                                                   core::Sha256Digest* fingerprint = nullptr,
                                                   const std::atomic<bool>* stop = nullptr);
// The same, with the SHA-256 (when `hashing` is given) left running there as read_whole_hashing
// leaves it.
Expected<PlainBytes, BackupError> read_cipher_file_hashing(const CipherFile& file, std::uint64_t extra_capacity,
                                                           std::optional<core::Sha256Beside>* hashing,
                                                           const std::atomic<bool>* stop = nullptr);

}  // namespace tarnik::backup
