#include "engine/backup-crypto/cipher_file.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "engine/core/bytes.hpp"
#include "engine/core/platform/memory.hpp"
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

Expected<PlainBytes, core::IoError> read_whole_in_pieces(std::uint64_t length, std::uint64_t extra_capacity,
                                                         const PieceReader& read, core::Sha256Digest* fingerprint) {
  // Small enough to stay in the processor's cache between the read, the hash and the copy.
  constexpr std::size_t kPiece = 256 * 1024;
  auto out_of_memory = [] { return core::IoError::other("not enough memory to hold the file"); };
  auto capacity = core::checked_add(length, extra_capacity);
  PlainBytes plain;
  core::SecureBytes piece;
  try {
    if (!capacity || *capacity > plain.bytes().max_size()) return unexpected(out_of_memory());
    plain.bytes().reserve(*capacity);
    piece = core::SecureBytes(static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece)));
  } catch (const std::exception&) {
    return unexpected(out_of_memory());
  }
  core::platform::advise_huge_pages(plain.bytes().data(), plain.bytes().capacity());
  // Each piece is hashed where it landed, on the hashing thread, while the next one is read; the
  // buffer never moves, as everything stays within the capacity reserved.
  core::Sha256Beside sha256;
  for (std::uint64_t at = 0; at < length;) {
    auto here = piece.span().first(static_cast<std::size_t>(std::min<std::uint64_t>(length - at, piece.size())));
    TRY_VOID(read(at, here));
    auto& bytes = plain.bytes();
    bytes.insert(bytes.end(), here.begin(), here.end());
    if (fingerprint != nullptr) sha256.add(std::span(bytes).subspan(static_cast<std::size_t>(at)));
    at += here.size();
  }
  if (fingerprint != nullptr) {
    auto digest = sha256.finish();
    if (!digest) return unexpected(core::IoError::other(digest.error().text()));
    *fingerprint = *digest;
  }
  return plain;
}

Expected<PlainBytes, BackupError> read_cipher_file(const CipherFile& file, std::uint64_t extra_capacity,
                                                   core::Sha256Digest* fingerprint) {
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
  auto plain = read_whole_in_pieces(file.plaintext_length(), extra_capacity, read_piece, fingerprint);
  if (!plain) return unexpected(BackupError::io(std::move(plain).error()));
  return std::move(*plain);
}

}  // namespace tarnik::backup
