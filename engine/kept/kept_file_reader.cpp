#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>


#include "engine/kept/chunk_cipher.hpp"
#include "engine/kept/kept_file.hpp"

namespace tarnik::kept {

using namespace format;

namespace {

// The most chunks opened from one read.
constexpr std::size_t kBatch = 64;
// The decrypted chunks a reader keeps for reads that come back to them (a database's pages), at
// most this many bytes of them and at least one chunk.
constexpr std::size_t kCacheBytes = std::size_t{1} << 20;

core::IoError past_the_end_index() { return core::IoError::invalid_data("read past the end of a kept file"); }
core::IoError past_the_end() { return core::IoError::unexpected_eof("read past the end of a kept file"); }

}  // namespace

struct KeptFileReader::State {
  State(core::platform::FileDescriptor fd, const CopyKey& key) : fd(std::move(fd)), key(key.copy()) {}

  core::platform::FileDescriptor fd;
  CopyKey key;
  Header header{};
  FileId file_id{};
  std::uint32_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t plaintext_length = 0;

  // The chunks opened last, the least recently used given up first (and wiped) when a new one needs
  // its room; and a spare buffer to open the next one into, so that a chunk that fails leaves the
  // cache as it was. Every buffer holds chunk size + 16 bytes and is wiped when the reader goes.
  struct Cached {
    std::uint64_t index = 0;
    std::size_t length = 0;
    std::uint64_t last_used = 0;
    core::SecureBytes bytes;
  };
  std::mutex mutex;
  std::vector<Cached> cached;  // at most cache_limit
  std::size_t cache_limit = 1;
  std::uint64_t uses = 0;
  core::SecureBytes scratch;

  // The plaintext length of chunk `index` (below the count).
  std::size_t chunk_length(std::uint64_t index) const {
    return index + 1 == chunk_count ? static_cast<std::size_t>(plaintext_length - index * chunk_size) : chunk_size;
  }
  // Reads `count` chunks from `first` (at most kBatch) in one go and opens them in place into
  // `text`, which holds exactly their plaintext. `text` is zeroed on failure.
  Expected<void, core::IoError> open_chunks(std::uint64_t first, std::size_t count, std::span<std::uint8_t> text) const;
  // The cached chunk `index`, marked as used now; null when it is not cached (the caller holds the
  // mutex).
  Cached* find(std::uint64_t index);
  // Opens chunk `index` into the cache (the caller holds the mutex).
  Expected<Cached*, core::IoError> load(std::uint64_t index);
};

Expected<void, core::IoError> KeptFileReader::State::open_chunks(std::uint64_t first, std::size_t count,
                                                           std::span<std::uint8_t> text) const {
  auto fail = [&](core::IoError error) {
    core::wipe(text.data(), text.size());
    return unexpected(std::move(error));
  };
  if (count == 0 || count > kBatch || first >= chunk_count || chunk_count - first < count)
    return fail(past_the_end_index());

  // Each stored chunk is its ciphertext, read into place, then its tag.
  std::uint8_t tags[kBatch][kTagSize];
  std::span<std::uint8_t> parts[2 * kBatch];
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t length = chunk_length(first + i);
    if (text.size() - at < length) return fail(past_the_end_index());
    parts[2 * i] = text.subspan(at, length);
    parts[2 * i + 1] = std::span(tags[i], kTagSize);
    at += length;
  }
  std::uint64_t offset = kHeaderSize + first * (std::uint64_t{chunk_size} + kTagSize);
  auto got = core::io_result(core::platform::read_at(fd.get(), offset, std::span(parts, 2 * count)));
  if (!got) return fail(got.error());
  if (*got != at + count * kTagSize) return fail(core::IoError::unexpected_eof("kept file ends early"));

  // Every chunk's nonce starts with the file's id.
  ChunkOpener opener(key, std::span<const std::uint8_t, kFileIdSize>(file_id));
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t index = first + i;
    Nonce nonce = chunk_nonce(file_id, index);
    ChunkAd ad = chunk_ad(header, index, index + 1 == chunk_count, plaintext_length);
    if (!opener.open(std::span(nonce).subspan<kFileIdSize>(), ad.span(), parts[2 * i], tags[i]))
      return fail(core::IoError::invalid_data("kept file failed its integrity check (changed, truncated or reordered)"));
  }
  return {};
}

KeptFileReader::State::Cached* KeptFileReader::State::find(std::uint64_t index) {
  for (auto& chunk : cached)
    if (chunk.index == index) {
      chunk.last_used = ++uses;
      return &chunk;
    }
  return nullptr;
}

Expected<KeptFileReader::State::Cached*, core::IoError> KeptFileReader::State::load(std::uint64_t index) {
  if (index >= chunk_count) return unexpected(past_the_end_index());
  std::size_t length = chunk_length(index);
  TRY_VOID(open_chunks(index, 1, scratch.span().first(length)));
  Cached* slot = nullptr;
  if (cached.size() < cache_limit) {
    try {
      slot = &cached.emplace_back(Cached{0, 0, 0, core::SecureBytes(scratch.size())});
    } catch (const std::bad_alloc&) {
      if (cached.empty()) {
        core::wipe(scratch.data(), scratch.size());
        return unexpected(core::IoError::other("not enough memory to read a kept file"));
      }
    }
  }
  if (slot == nullptr)
    slot = &*std::min_element(cached.begin(), cached.end(),
                              [](const Cached& a, const Cached& b) { return a.last_used < b.last_used; });
  std::swap(slot->bytes, scratch);
  core::wipe(scratch.data(), scratch.size());
  slot->index = index;
  slot->length = length;
  slot->last_used = ++uses;
  return slot;
}

KeptFileReader::KeptFileReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
KeptFileReader::KeptFileReader(KeptFileReader&&) noexcept = default;
KeptFileReader& KeptFileReader::operator=(KeptFileReader&&) noexcept = default;
KeptFileReader::~KeptFileReader() = default;

const FileId& KeptFileReader::file_id() const { return state_->file_id; }
std::uint32_t KeptFileReader::chunk_size() const { return state_->chunk_size; }
std::uint64_t KeptFileReader::chunk_count() const { return state_->chunk_count; }
std::uint64_t KeptFileReader::plaintext_length() const { return state_->plaintext_length; }

Expected<KeptFileReader, core::IoError> open_kept_file(const std::filesystem::path& path, const CopyKey& key) {
  auto fd = TRY(core::io_result(core::platform::open_for_reading(path)));
  return open_kept_descriptor(std::move(fd), key);
}

Expected<KeptFileReader, core::IoError> open_kept_descriptor(core::platform::FileDescriptor fd, const CopyKey& key) {
  std::uint64_t size = TRY(core::io_result(core::platform::file_size(fd.get())));
  if (size < kMinFileSize) return unexpected(core::IoError::invalid_data("kept file is too short to be complete"));

  auto state = std::make_unique<KeptFileReader::State>(std::move(fd), key);
  auto got = TRY(core::io_result(core::platform::read_at(state->fd.get(), 0, state->header)));
  if (got != kHeaderSize) return unexpected(core::IoError::unexpected_eof("kept file ends early"));
  const Header& header = state->header;
  if (!std::equal(std::begin(format::kMagic), std::end(format::kMagic), header.begin()))
    return unexpected(core::IoError::invalid_data("not a Tarnik Import kept file"));
  if (header[format::kVersionOffset] != format::kVersion || header[kAlgorithmOffset] != kAlgorithmXChaCha20Poly1305 ||
      header[kReservedOffset] != 0 || header[kReservedOffset + 1] != 0)
    return unexpected(core::IoError::invalid_data("kept file has an unknown format version"));
  std::uint32_t chunk_size = *core::read_be<std::uint32_t>(header, kChunkSizeOffset);
  if (chunk_size < kMinChunkSize || chunk_size > kMaxChunkSize)
    return unexpected(core::IoError::invalid_data("kept file has an impossible chunk size"));

  // The layout follows from the size: whole stored chunks, then a last one of at least a tag.
  std::uint64_t body = size - kHeaderSize;
  std::uint64_t stored = std::uint64_t{chunk_size} + kTagSize;
  std::uint64_t count = (body + stored - 1) / stored;
  std::uint64_t last_stored = body - (count - 1) * stored;
  if (last_stored < kTagSize) return unexpected(core::IoError::invalid_data("kept file is truncated"));

  std::copy(header.begin() + kFileIdOffset, header.begin() + kFileIdOffset + kFileIdSize, state->file_id.begin());
  state->chunk_size = chunk_size;
  state->chunk_count = count;
  state->plaintext_length = std::uint64_t{chunk_size} * (count - 1) + (last_stored - kTagSize);
  state->cache_limit = std::max<std::size_t>(1, kCacheBytes / chunk_size);
  state->cached.reserve(state->cache_limit);
  state->scratch.resize(stored);
  TRY(state->load(count - 1));
  return KeptFileReader(std::move(state));
}

Expected<void, core::IoError> read_kept_at(const KeptFileReader& reader, std::uint64_t offset,
                                     std::span<std::uint8_t> destination) {
  auto& s = *reader.state_;
  if (offset > s.plaintext_length || s.plaintext_length - offset < destination.size())
    return unexpected(past_the_end());
  std::uint64_t position = offset;
  while (!destination.empty()) {
    std::uint64_t index = position / s.chunk_size;
    std::size_t within = static_cast<std::size_t>(position % s.chunk_size);
    // Chunks that are wanted whole are opened straight into the destination, several at a time,
    // outside the lock: reads of other chunks go on beside them.
    std::unique_lock lock(s.mutex);
    const KeptFileReader::State::Cached* chunk = s.find(index);
    if (within == 0 && chunk == nullptr) {
      std::size_t count = 0, bytes = 0;
      while (count < kBatch && index + count < s.chunk_count && s.chunk_length(index + count) > 0 &&
             destination.size() - bytes >= s.chunk_length(index + count))
        bytes += s.chunk_length(index + count++);
      if (count > 0) {
        lock.unlock();
        TRY_VOID(s.open_chunks(index, count, destination.first(bytes)));
        destination = destination.subspan(bytes);
        position += bytes;
        continue;
      }
    }
    if (chunk == nullptr) chunk = TRY(s.load(index));
    std::size_t available = chunk->length > within ? chunk->length - within : 0;
    std::size_t piece = std::min(available, destination.size());
    if (piece == 0) return unexpected(core::IoError::invalid_data("kept file chunk shorter than its length says"));
    std::memcpy(destination.data(), chunk->bytes.data() + within, piece);
    destination = destination.subspan(piece);
    position += piece;
  }
  return {};
}

Expected<core::SecureBytes, core::IoError> read_kept_file(const KeptFileReader& reader) try {
  core::SecureBytes plaintext(static_cast<std::size_t>(reader.plaintext_length()));
  TRY_VOID(read_kept_at(reader, 0, plaintext.span()));
  return plaintext;
} catch (const std::bad_alloc&) {
  return unexpected(core::IoError::other("not enough memory to read a kept file"));
}

Expected<std::size_t, core::IoError> KeptStream::read(std::span<std::uint8_t> out) {
  std::uint64_t left = reader_.plaintext_length() - position_;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size()));
  TRY_VOID(read_kept_at(reader_, position_, out.first(n)));
  position_ += n;
  return n;
}

}  // namespace tarnik::kept
