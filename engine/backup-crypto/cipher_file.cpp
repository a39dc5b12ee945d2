#include "engine/backup-crypto/cipher_file.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "engine/core/bytes.hpp"
#include "engine/core/sha256_beside.hpp"

namespace tarnik::backup {
namespace {

// Aligned reads up to this length read the chaining block and the ciphertext together.
constexpr std::uint64_t kJoinedReadLimit = 65536;

core::IoError decryption_failed() { return core::IoError::other("AES-256 decryption failed"); }

}  // namespace

CipherFile open_plain_file(const FileSource& source, std::string_view path, std::uint64_t kept_length) {
  return CipherFile(source, path, std::nullopt, kZeroIv, kept_length);
}

Expected<CipherFile, CipherOpenFailure> open_cipher_file(const FileSource& source, std::string_view path,
                                                         AesDecryptKey key, const AesBlock& iv,
                                                         std::uint64_t kept_length) {
  using Kind = CipherOpenFailure::Kind;
  if (kept_length == 0) return unexpected(CipherOpenFailure{Kind::Empty, kept_length, {}});
  if (kept_length % kAesBlock != 0) return unexpected(CipherOpenFailure{Kind::NotWholeBlocks, kept_length, {}});
  CipherFile file(source, path, std::move(key), iv, kept_length);
  auto last = decrypt_blocks(file, kept_length / kAesBlock - 1, 1);
  if (!last) return unexpected(CipherOpenFailure{Kind::Io, kept_length, std::move(last).error()});
  std::uint8_t padding = (*last)[kAesBlock - 1];
  bool valid = padding >= 1 && padding <= kAesBlock;
  for (std::size_t i = kAesBlock - std::min<std::size_t>(padding, kAesBlock); valid && i < kAesBlock; ++i)
    valid = (*last)[i] == padding;
  if (!valid) return unexpected(CipherOpenFailure{Kind::BadPadding, kept_length, {}});
  file.plaintext_length_ = kept_length - padding;
  return file;
}

BackupError cipher_open_error(const CipherOpenFailure& failure, std::string_view name) {
  switch (failure.kind) {
    case CipherOpenFailure::Kind::Empty:
      return BackupError::damaged(fmt::format("{}: the kept file is empty", name));
    case CipherOpenFailure::Kind::NotWholeBlocks:
      return BackupError::damaged(fmt::format(
          "{}: the kept file is {} bytes, not a whole number of 16-byte blocks (cut short?)", name, failure.kept_length));
    case CipherOpenFailure::Kind::BadPadding:
      return BackupError::damaged(
          fmt::format("{}: the last block does not end with valid padding (cut short or damaged?)", name));
    case CipherOpenFailure::Kind::Io:
      break;
  }
  return BackupError::io(*failure.io);
}

Expected<core::SecureBytes, core::IoError> decrypt_blocks(const CipherFile& file, std::uint64_t first,
                                                          std::uint64_t count) {
  AesBlock chain = file.iv_;
  if (first != 0) TRY_VOID(file.source_->read_range(file.path_, (first - 1) * kAesBlock, chain));
  core::SecureBytes blocks(count * kAesBlock);
  TRY_VOID(file.source_->read_range(file.path_, first * kAesBlock, blocks.span()));
  if (!file.key_ || !file.key_->decrypt_cbc(chain, blocks.span())) return unexpected(decryption_failed());
  return blocks;
}

Expected<void, core::IoError> read_cipher_at(const CipherFile& file, std::uint64_t offset,
                                             std::span<std::uint8_t> destination) {
  const std::uint64_t n = destination.size();
  if (offset > file.plaintext_length_ || n > file.plaintext_length_ - offset)
    return unexpected(core::IoError::invalid_input("read past the end of the plaintext"));
  if (n == 0) return {};
  if (!file.key_) return file.source_->read_range(file.path_, offset, destination);

  if (offset % kAesBlock == 0 && n % kAesBlock == 0) {
    if (offset != 0 && n <= kJoinedReadLimit) {
      auto& joined = file.joined_;
      joined.resize(kAesBlock + n);
      TRY_VOID(file.source_->read_range(file.path_, offset - kAesBlock, joined));
      AesBlock chain;
      std::copy_n(joined.begin(), kAesBlock, chain.begin());
      if (!file.key_->decrypt_cbc(chain, std::span(joined).subspan(kAesBlock), destination))
        return unexpected(decryption_failed());
      return {};
    }
    AesBlock chain = file.iv_;
    if (offset != 0) TRY_VOID(file.source_->read_range(file.path_, offset - kAesBlock, chain));
    TRY_VOID(file.source_->read_range(file.path_, offset, destination));
    if (!file.key_->decrypt_cbc(chain, destination)) return unexpected(decryption_failed());
    return {};
  }
  std::uint64_t first = offset / kAesBlock;
  std::uint64_t last = (offset + n - 1) / kAesBlock;
  auto blocks = TRY(decrypt_blocks(file, first, last - first + 1));
  std::copy_n(blocks.data() + offset % kAesBlock, n, destination.begin());
  return {};
}

PlainBytes& PlainBytes::operator=(PlainBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void PlainBytes::wipe() noexcept {
  core::wipe(bytes_.data(), bytes_.capacity());
  std::vector<std::uint8_t>().swap(bytes_);
}

namespace {

// Reads the pieces of a file in order, by turns into two buffers, on a thread of its own, so that
// the next piece is read (and decrypted) while the caller takes in the one before. Without a thread
// to be had, each piece is read when it is asked for.
class PieceFeeder {
 public:
  PieceFeeder(std::uint64_t length, std::span<std::uint8_t> first, std::span<std::uint8_t> second,
              const PieceReader& read)
      : length_(length), read_(read) {
    slots_[0].buffer = first;
    slots_[1].buffer = second;
    if (length <= first.size()) return;  // one piece: nothing to overlap
    try {
      thread_ = std::thread([this] { feed(); });
    } catch (const std::system_error&) {
      // Read on the caller's thread.
    }
  }
  ~PieceFeeder() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Piece `index` (from 0, asked for in order), valid until piece index + 1 is asked for; the
  // read's error if it failed.
  Expected<std::span<const std::uint8_t>, core::IoError> piece(std::uint64_t index) {
    Slot& slot = slots_[index % 2];
    if (!thread_.joinable()) {
      auto here = slot.buffer.first(length_of(index));
      TRY_VOID(read_(index * slot.buffer.size(), here));
      return std::span<const std::uint8_t>(here);
    }
    std::unique_lock lock(mutex_);
    if (index >= 1) {
      slots_[(index - 1) % 2].state = Slot::Empty;  // the piece before is taken in
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return slot.state != Slot::Empty; });
    if (slot.state == Slot::Failed) return unexpected(*slot.error);
    return std::span<const std::uint8_t>(slot.buffer.first(length_of(index)));
  }

 private:
  struct Slot {
    enum State { Empty, Full, Failed } state = Empty;
    std::span<std::uint8_t> buffer;
    std::optional<core::IoError> error;
  };

  std::size_t length_of(std::uint64_t index) const {
    std::uint64_t size = slots_[0].buffer.size();
    return static_cast<std::size_t>(std::min<std::uint64_t>(size, length_ - index * size));
  }

  void feed() {
    const std::uint64_t size = slots_[0].buffer.size();
    for (std::uint64_t index = 0; index * size < length_; ++index) {
      Slot& slot = slots_[index % 2];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return slot.state == Slot::Empty || stopping_; });
        if (stopping_) return;
      }
      auto read = read_(index * size, slot.buffer.first(length_of(index)));
      std::lock_guard lock(mutex_);
      if (read) {
        slot.state = Slot::Full;
      } else {
        slot.state = Slot::Failed;
        slot.error = std::move(read).error();
      }
      changed_.notify_all();
      if (!read) return;
    }
  }

  const std::uint64_t length_;
  const PieceReader& read_;
  Slot slots_[2];
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

namespace {

// The read itself; with `hashing`, the pieces' SHA-256 is taken beside and handed back there at work
// on success (on failure it is dropped before the bytes it reads).
Expected<PlainBytes, core::IoError> read_pieces(std::uint64_t length, std::uint64_t extra_capacity,
                                                const PieceReader& read, std::optional<core::Sha256Beside>* hashing) {
  // Small enough to stay in the processor's cache between the read, the copy and the hash.
  constexpr std::size_t kPiece = 256 * 1024;
  auto out_of_memory = [] { return core::IoError::other("not enough memory to hold the file"); };
  auto capacity = core::checked_add(length, extra_capacity);
  PlainBytes plain;
  core::SecureBytes pieces;
  const std::size_t piece_size = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece));
  try {
    if (!capacity || *capacity > plain.bytes().max_size()) return unexpected(out_of_memory());
    plain.bytes().reserve(*capacity);
    pieces = core::SecureBytes(2 * piece_size);
  } catch (const std::exception&) {
    return unexpected(out_of_memory());
  }
  // Three threads at work: the feeder reads piece k + 1 while this one appends piece k and the
  // hashing thread hashes it where it landed. The buffer never moves, as everything stays within
  // the capacity reserved.
  std::optional<core::Sha256Beside> sha256;
  if (hashing != nullptr) sha256.emplace();
  PieceFeeder feeder(length, pieces.span().first(piece_size), pieces.span().subspan(piece_size), read);
  for (std::uint64_t index = 0, at = 0; at < length; ++index) {
    auto here = TRY(feeder.piece(index));
    auto& bytes = plain.bytes();
    bytes.insert(bytes.end(), here.begin(), here.end());
    if (sha256) sha256->add(std::span(bytes).subspan(static_cast<std::size_t>(at)));
    at += here.size();
  }
  if (hashing != nullptr) *hashing = std::move(sha256);
  return plain;
}

}  // namespace

Expected<PlainBytes, core::IoError> read_whole_in_pieces(std::uint64_t length, std::uint64_t extra_capacity,
                                                         const PieceReader& read, core::Sha256Digest* fingerprint) {
  if (fingerprint == nullptr) return read_pieces(length, extra_capacity, read, nullptr);
  std::optional<core::Sha256Beside> hashing;
  auto plain = read_whole_hashing(length, extra_capacity, read, hashing);
  if (!plain) return plain;
  auto digest = hashing->finish();
  if (!digest) return unexpected(core::IoError::other(digest.error().text()));
  *fingerprint = *digest;
  return plain;
}

Expected<PlainBytes, core::IoError> read_whole_hashing(std::uint64_t length, std::uint64_t extra_capacity,
                                                       const PieceReader& read,
                                                       std::optional<core::Sha256Beside>& hashing) {
  return read_pieces(length, extra_capacity, read, &hashing);
}

Expected<PlainBytes, BackupError> read_cipher_file(const CipherFile& file, std::uint64_t extra_capacity,
                                                   core::Sha256Digest* fingerprint) {
  std::optional<core::Sha256Beside> hashing;
  auto plain = read_cipher_file_hashing(file, extra_capacity, fingerprint != nullptr ? &hashing : nullptr);
  if (!plain || fingerprint == nullptr) return plain;
  auto digest = hashing->finish();
  if (!digest) return unexpected(BackupError::io(core::IoError::other(digest.error().text())));
  *fingerprint = *digest;
  return plain;
}

Expected<PlainBytes, BackupError> read_cipher_file_hashing(const CipherFile& file, std::uint64_t extra_capacity,
                                                           std::optional<core::Sha256Beside>* hashing) {
  // The pieces come in order and start on block boundaries. Their whole blocks decrypt in place,
  // chained on the last ciphertext block of the piece before, so the copy is read once; only the
  // unaligned tail goes through a block buffer.
  AesBlock chain = file.iv_;
  auto read_piece = [&](std::uint64_t offset, std::span<std::uint8_t> destination) -> Expected<void, core::IoError> {
    if (!file.key_) return file.source_->read_range(file.path_, offset, destination);
    std::size_t aligned = destination.size() - destination.size() % kAesBlock;
    if (aligned > 0) {
      auto blocks = destination.first(aligned);
      TRY_VOID(file.source_->read_range(file.path_, offset, blocks));
      AesBlock next;
      std::copy_n(blocks.end() - kAesBlock, kAesBlock, next.begin());
      if (!file.key_->decrypt_cbc(chain, blocks)) return unexpected(decryption_failed());
      chain = next;
    }
    if (aligned == destination.size()) return {};
    return read_cipher_at(file, offset + aligned, destination.subspan(aligned));
  };
  auto plain = read_pieces(file.plaintext_length(), extra_capacity, read_piece, hashing);
  if (!plain) return unexpected(BackupError::io(std::move(plain).error()));
  return std::move(*plain);
}

}  // namespace tarnik::backup
