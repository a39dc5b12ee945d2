#include "engine/backup-crypto/cipher_file.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "engine/core/bytes.hpp"
#include "engine/core/platform/files.hpp"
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

Expected<CipherFile, BackupError> open_cipher_file(const FileSource& source, std::string_view path,
                                                   AesDecryptKey key, const AesBlock& iv, std::uint64_t kept_length,
                                                   std::string_view name) {
  if (kept_length == 0) return unexpected(damaged(fmt::format("{}: the kept file is empty", name)));
  if (kept_length % kAesBlock != 0)
    return unexpected(damaged(fmt::format(
        "{}: the kept file is {} bytes, not a whole number of 16-byte blocks (cut short?)", name, kept_length)));
  CipherFile file(source, path, std::move(key), iv, kept_length);
  auto last = decrypt_blocks(file, kept_length / kAesBlock - 1, 1);
  if (!last) return unexpected(BackupError::io(std::move(last).error()));
  std::uint8_t padding = (*last)[kAesBlock - 1];
  bool valid = padding >= 1 && padding <= kAesBlock;
  for (std::size_t i = kAesBlock - std::min<std::size_t>(padding, kAesBlock); valid && i < kAesBlock; ++i)
    valid = (*last)[i] == padding;
  if (!valid)
    return unexpected(
        damaged(fmt::format("{}: the last block does not end with valid padding (cut short or damaged?)", name)));
  file.plaintext_length_ = kept_length - padding;
  return file;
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

// Reads the pieces of a file on threads of its own, each reader taking the next piece not yet taken
// into a buffer of its own among 2 * kMaxReaders, so that the pieces ahead are read (and decrypted)
// while the caller takes in the one before, and several of them at once when the read allows it.
// The caller takes them in order. Without a thread to be had, each piece is read when it is asked
// for.
class PieceFeeder {
 public:
  static constexpr std::size_t kMaxReaders = 2;
  static constexpr std::size_t kSlots = 2 * kMaxReaders;

  // `buffers` holds kSlots pieces of `piece_size` bytes. With `readers` above 1, `read` is called
  // from that many threads at once, for different pieces.
  PieceFeeder(std::uint64_t length, std::size_t piece_size, std::span<std::uint8_t> buffers, std::size_t readers,
              const PieceReader& read)
      : length_(length), piece_size_(piece_size), read_(read) {
    for (std::size_t i = 0; i < kSlots; ++i) slots_[i].buffer = buffers.subspan(i * piece_size, piece_size);
    if (length <= piece_size) return;  // one piece: nothing to overlap
    readers = std::clamp<std::size_t>(readers, 1, kMaxReaders);
    for (std::size_t i = 0; i < readers; ++i) {
      try {
        threads_.emplace_back([this] { feed(); });
      } catch (const std::system_error&) {
        break;  // the readers there are take every piece; with none, the caller reads
      }
    }
  }
  ~PieceFeeder() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  // Piece `index` (from 0, asked for in order), valid until piece index + 1 is asked for; the
  // read's error if it failed.
  Expected<std::span<std::uint8_t>, core::IoError> piece(std::uint64_t index) {
    Slot& slot = slots_[index % kSlots];
    if (threads_.empty()) {
      auto here = slot.buffer.first(length_of(index));
      TRY_VOID(read_(index * piece_size_, here));
      return here;
    }
    std::unique_lock lock(mutex_);
    taken_ = index;  // the pieces before it are taken in: their buffers are free
    changed_.notify_all();
    changed_.wait(lock, [&] { return slot.index == index && (slot.state == Slot::Full || slot.state == Slot::Failed); });
    if (slot.state == Slot::Failed) return unexpected(*slot.error);
    return slot.buffer.first(length_of(index));
  }

 private:
  struct Slot {
    enum State { Reading, Full, Failed } state = Reading;
    std::uint64_t index = 0;  // the piece it holds or is being read into
    std::span<std::uint8_t> buffer;
    std::optional<core::IoError> error;
  };

  std::size_t length_of(std::uint64_t index) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(piece_size_, length_ - index * piece_size_));
  }

  // Takes the next piece, waits until its buffer is free, reads it; until the pieces run out, one
  // fails or the feeder stops. Piece k reads into the buffer of piece k - kSlots, which is free once
  // the caller has asked for a later piece. The pieces are taken in order, so every piece before
  // the one waited for has a reader of its own.
  void feed() {
    std::unique_lock lock(mutex_);
    while (!stopping_ && !failed_ && next_ * piece_size_ < length_) {
      const std::uint64_t index = next_++;
      changed_.wait(lock, [&] { return index < taken_ + kSlots || stopping_; });
      if (stopping_) return;
      Slot& slot = slots_[index % kSlots];
      slot.index = index;
      slot.state = Slot::Reading;
      lock.unlock();
      auto read = read_(index * piece_size_, slot.buffer.first(length_of(index)));
      lock.lock();
      if (read) {
        slot.state = Slot::Full;
      } else {
        slot.state = Slot::Failed;
        slot.error = std::move(read).error();
        failed_ = true;
      }
      changed_.notify_all();
    }
  }

  const std::uint64_t length_;
  const std::size_t piece_size_;
  const PieceReader& read_;
  Slot slots_[kSlots];
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ = 0;   // the first piece no reader has taken
  std::uint64_t taken_ = 0;  // the piece the caller asked for last; those before it are taken in
  bool stopping_ = false;
  bool failed_ = false;
  std::vector<std::thread> threads_;
};

// Has the pages a buffer is about to be filled in mapped ahead of the filling, on a thread of its
// own, so that the thread that fills it does not stop at each new page for the system to clear it.
// The buffer is first asked to sit on large pages: on a virtual machine, writing to fresh small
// pages runs at a few hundred megabytes a second even once they are mapped, where large pages
// mapped ahead take a fraction of the copy's time. The pages are mapped in strides of kStep, long
// enough for the system to take its large pages whole and few enough calls to keep well ahead of
// the filling. Best effort: without a thread, or where the system cannot, the filling maps them as
// it goes.
class Prefaulter {
 public:
  explicit Prefaulter(std::span<std::uint8_t> room) {
    core::platform::use_large_pages(room);
    if (room.size() < 2 * kStep) return;
    try {
      thread_ = std::thread([this, room] {
        for (std::size_t at = 0; at < room.size() && !stopping_.load(std::memory_order_relaxed); at += kStep)
          if (!core::platform::prefault_for_writing(room.subspan(at, std::min(kStep, room.size() - at)))) return;
      });
    } catch (const std::system_error&) {
    }
  }
  ~Prefaulter() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr std::size_t kStep = 32 << 20;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

namespace {

// Small enough to stay in the processor's cache between the read, the copy and the hash.
constexpr std::size_t kPiece = 256 * 1024;

// A whole read that ended without its bytes: the read's error, or none when the stop was seen.
struct NotRead {
  std::optional<core::IoError> error;
};

// The read itself, through `readers` threads; each piece is handed to `in_order` (when given) in
// order on the caller's thread before it is taken in. With `hashing`, the pieces' SHA-256 is taken
// beside and handed back there at work on success (on failure it is dropped before the bytes it
// reads). With `stop`, the flag is looked at before each piece: once it is set the read ends there,
// its readers and hashing stopped and the bytes taken in so far wiped.
Expected<PlainBytes, NotRead> read_pieces(std::uint64_t length, std::uint64_t extra_capacity, const PieceReader& read,
                                          std::size_t readers, const PieceStep* in_order,
                                          std::optional<core::Sha256Beside>* hashing,
                                          const std::atomic<bool>* stop) {
  auto out_of_memory = [] { return NotRead{core::IoError::other("not enough memory to hold the file")}; };
  auto capacity = core::checked_add(length, extra_capacity);
  PlainBytes plain;
  core::SecureBytes pieces;
  const std::size_t piece_size = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece));
  try {
    if (!capacity || *capacity > plain.bytes().max_size()) return unexpected(out_of_memory());
    plain.bytes().reserve(*capacity);
    pieces = core::SecureBytes(PieceFeeder::kSlots * piece_size);
  } catch (const std::exception&) {
    return unexpected(out_of_memory());
  }
  // The feeder's readers read the pieces ahead while this thread appends piece k and the hashing
  // thread hashes it where it landed. The buffer never moves, as everything stays within the
  // capacity reserved. The threads are stopped before the buffer can go.
  auto filled = [&]() -> Expected<void, NotRead> {
    std::optional<core::Sha256Beside> sha256;
    if (hashing != nullptr) sha256.emplace();
    Prefaulter prefaulter(std::span(plain.bytes().data(), static_cast<std::size_t>(length)));
    PieceFeeder feeder(length, piece_size, pieces.span(), readers, read);
    for (std::uint64_t index = 0, at = 0; at < length; ++index) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return unexpected(NotRead{});
      auto here = feeder.piece(index);
      if (!here) return unexpected(NotRead{std::move(here).error()});
      if (in_order != nullptr)
        if (auto step = (*in_order)(*here); !step) return unexpected(NotRead{std::move(step).error()});
      auto& bytes = plain.bytes();
      bytes.insert(bytes.end(), here->begin(), here->end());
      if (sha256) sha256->add(std::span(bytes).subspan(static_cast<std::size_t>(at)));
      at += here->size();
    }
    if (hashing != nullptr) *hashing = std::move(sha256);
    return {};
  }();
  if (!filled) {
    // Only the bytes taken in hold plaintext. The room behind them was never written (at most
    // mapped ahead as zeros): wiping it too would touch every page a large file's room has, which
    // takes longer than the read that stopped.
    std::vector<std::uint8_t> bytes = std::move(plain).release();
    core::wipe(bytes.data(), bytes.size());
    return unexpected(std::move(filled).error());
  }
  return plain;
}

// A read given no stop flag: what it ends with is the read's own error.
Expected<PlainBytes, core::IoError> without_stop(Expected<PlainBytes, NotRead> read) {
  if (!read) return unexpected(std::move(*read.error().error));
  return std::move(*read);
}

// The error of a whole read of a backup file: Io with the read's error, Cancelled when stopped.
BackupError backup_error_of(NotRead not_read) {
  if (!not_read.error) return BackupError::cancelled();
  return BackupError::io(std::move(*not_read.error));
}

}  // namespace

Expected<PlainBytes, core::IoError> read_whole_in_pieces(std::uint64_t length, std::uint64_t extra_capacity,
                                                         const PieceReader& read, core::Sha256Digest* fingerprint,
                                                         std::size_t readers) {
  if (fingerprint == nullptr)
    return without_stop(read_pieces(length, extra_capacity, read, readers, nullptr, nullptr, nullptr));
  std::optional<core::Sha256Beside> hashing;
  auto plain = read_whole_hashing(length, extra_capacity, read, hashing, readers);
  if (!plain) return plain;
  auto digest = hashing->finish();
  if (!digest) return unexpected(core::IoError::other(digest.error().text()));
  *fingerprint = *digest;
  return plain;
}

Expected<PlainBytes, core::IoError> read_whole_hashing(std::uint64_t length, std::uint64_t extra_capacity,
                                                       const PieceReader& read,
                                                       std::optional<core::Sha256Beside>& hashing,
                                                       std::size_t readers) {
  return without_stop(read_pieces(length, extra_capacity, read, readers, nullptr, &hashing, nullptr));
}

Expected<PlainBytes, BackupError> read_cipher_file(const CipherFile& file, std::uint64_t extra_capacity,
                                                   core::Sha256Digest* fingerprint, const std::atomic<bool>* stop) {
  std::optional<core::Sha256Beside> hashing;
  auto plain = read_cipher_file_hashing(file, extra_capacity, fingerprint != nullptr ? &hashing : nullptr, stop);
  if (!plain || fingerprint == nullptr) return plain;
  auto digest = hashing->finish();
  if (!digest) return unexpected(BackupError::io(core::IoError::other(digest.error().text())));
  *fingerprint = *digest;
  return plain;
}

Expected<PlainBytes, BackupError> read_cipher_file_hashing(const CipherFile& file, std::uint64_t extra_capacity,
                                                           std::optional<core::Sha256Beside>* hashing,
                                                           const std::atomic<bool>* stop) {
  auto read_plain = [&](std::uint64_t offset, std::span<std::uint8_t> destination) {
    return file.source_->read_range(file.path_, offset, destination);
  };
  if (!file.key_) {
    auto plain = read_pieces(file.plaintext_length(), extra_capacity, read_plain, 2, nullptr, hashing, stop);
    if (!plain) return unexpected(backup_error_of(std::move(plain).error()));
    return std::move(*plain);
  }
  // The pieces start on block boundaries. Two readers take the ciphertext of the pieces ahead
  // straight into the pieces' buffers while this thread decrypts each in place, in order, chained on
  // the last ciphertext block of the piece before, so the copy is read once. The file's last piece
  // may end within a block: that block's ciphertext is read beside the piece and its plaintext
  // copied in behind the whole blocks.
  AesBlock chain = file.iv_;
  AesBlock last_block{};
  const std::uint64_t length = file.plaintext_length();
  auto read_cipher = [&](std::uint64_t offset, std::span<std::uint8_t> destination) -> Expected<void, core::IoError> {
    std::size_t aligned = destination.size() - destination.size() % kAesBlock;
    if (aligned > 0) TRY_VOID(file.source_->read_range(file.path_, offset, destination.first(aligned)));
    if (aligned < destination.size()) TRY_VOID(file.source_->read_range(file.path_, offset + aligned, last_block));
    return {};
  };
  const PieceStep decrypt = [&](std::span<std::uint8_t> piece) -> Expected<void, core::IoError> {
    std::size_t aligned = piece.size() - piece.size() % kAesBlock;
    if (aligned > 0) {
      auto blocks = piece.first(aligned);
      AesBlock next;
      std::copy_n(blocks.end() - kAesBlock, kAesBlock, next.begin());
      if (!file.key_->decrypt_cbc(chain, blocks)) return unexpected(decryption_failed());
      chain = next;
    }
    if (aligned == piece.size()) return {};
    AesBlock text;
    bool decrypted = file.key_->decrypt_cbc(chain, last_block, text);
    if (decrypted) std::copy_n(text.begin(), piece.size() - aligned, piece.begin() + static_cast<std::ptrdiff_t>(aligned));
    core::wipe(text.data(), text.size());
    if (!decrypted) return unexpected(decryption_failed());
    return {};
  };
  auto plain = read_pieces(length, extra_capacity, read_cipher, 2, &decrypt, hashing, stop);
  if (!plain) return unexpected(backup_error_of(std::move(plain).error()));
  return std::move(*plain);
}

}  // namespace tarnik::backup
