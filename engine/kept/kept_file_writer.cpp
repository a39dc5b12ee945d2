#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/random.hpp"
#include "engine/kept/chunk_cipher.hpp"
#include "engine/kept/kept_file.hpp"

namespace tarnik::kept {

using namespace format;

KeptFileWriter::KeptFileWriter(KeptFileWriter&&) noexcept = default;
KeptFileWriter& KeptFileWriter::operator=(KeptFileWriter&&) noexcept = default;
KeptFileWriter::~KeptFileWriter() = default;

KeptFileWriter::KeptFileWriter(Output output, const CopyKey& key, const FileId& file_id)
    : output_(std::move(output)),
      file_id_(file_id),
      sealer_(std::make_unique<ChunkSealer>(key, file_id_)),
      chunk_(kWrittenChunkSize + kTagSize) {
  std::copy(std::begin(format::kMagic), std::end(format::kMagic), header_.begin());
  header_[format::kVersionOffset] = format::kVersion;
  header_[kAlgorithmOffset] = kAlgorithmXChaCha20Poly1305;
  core::write_be<std::uint32_t>(header_.data() + kChunkSizeOffset, kWrittenChunkSize);
  std::copy(file_id_.begin(), file_id_.end(), header_.begin() + kFileIdOffset);
}

Expected<KeptFileWriter, core::IoError> KeptFileWriter::create(Output output, const CopyKey& key) {
  FileId file_id;
  TRY_VOID(core::random_bytes(file_id));
  KeptFileWriter writer(std::move(output), key, file_id);
  TRY_VOID(writer.emit(writer.header_));
  writer.sealed_length_ = kHeaderSize;
  return writer;
}

Expected<KeptFileWriter, core::IoError> KeptFileWriter::to_sink(ByteSink& sink, const CopyKey& key) {
  return create(Output(&sink), key);
}

Expected<KeptFileWriter, core::IoError> KeptFileWriter::to_file(core::platform::FileDescriptor fd, const CopyKey& key) {
  return create(Output(std::move(fd)), key);
}

Expected<KeptFileWriter, core::IoError> KeptFileWriter::to_memory(const CopyKey& key) {
  return create(Output(core::SecureBytes()), key);
}

Expected<void, core::IoError> KeptFileWriter::check_state() const {
  switch (state_) {
    case State::Open: return {};
    case State::Finished: return unexpected(core::IoError::other("this kept file is already finished"));
    case State::Failed: return unexpected(core::IoError::other("an earlier write to this kept file failed"));
  }
  return {};
}

Expected<void, core::IoError> KeptFileWriter::emit(std::span<const std::uint8_t> bytes) {
  if (auto* sink = std::get_if<ByteSink*>(&output_)) return (*sink)->write_all(bytes);
  if (auto* fd = std::get_if<core::platform::FileDescriptor>(&output_))
    return core::io_result(core::platform::write_all(fd->get(), bytes));
  try {
    std::get<core::SecureBytes>(output_).append(bytes);
  } catch (const std::bad_alloc&) {
    return unexpected(core::IoError::other("not enough memory to seal a kept file"));
  }
  return {};
}

namespace {

// A slice is handed to the hashing whole: large enough to go to its thread, small enough that the
// ring holds several, so that the hashing has the rest in hand while the caller waits for one.
constexpr std::size_t kSlice = 256 * 1024;
constexpr std::size_t kRing = 4 * kSlice;
static_assert(kSlice % kWrittenChunkSize == 0);

}  // namespace

std::size_t KeptFileWriter::chunk_at() const {
  return static_cast<std::size_t>(next_chunk_ % (kRing / kWrittenChunkSize)) * kWrittenChunkSize;
}

// Hands the staged bytes from unhanded_ up to `end` (in the ring, past unhanded_) to the hashing.
void KeptFileWriter::hand_over(std::size_t end) {
  if (end % kRing == unhanded_) return;  // handed over already, with the slice it ends
  sha256_.add(staged_.span().subspan(unhanded_, end - unhanded_));
  unhanded_ = end % kRing;
}

Expected<void, core::IoError> KeptFileWriter::write(std::span<const std::uint8_t> plaintext) {
  TRY_VOID(check_state());
  while (!plaintext.empty()) {
    if (buffered_ == kWrittenChunkSize) TRY_VOID(seal_chunk(false));
    const std::size_t at = chunk_at();
    if (buffered_ == 0 && at % kSlice == 0) {
      if (staged_.size() < at + kSlice) {
        // The ring moves as it grows: nothing in it may be waiting for the hashing then.
        sha256_.wait();
        try {
          staged_.resize(std::min(kRing, std::max(2 * staged_.size(), at + kSlice)));
        } catch (const std::bad_alloc&) {
          return unexpected(core::IoError::other("not enough memory to seal a kept file"));
        }
      }
      sha256_.wait_for(staged_.span().subspan(at, kSlice));  // hashed before it is written over
    }
    std::size_t n = std::min<std::size_t>(kWrittenChunkSize - buffered_, plaintext.size());
    std::memcpy(staged_.data() + at + buffered_, plaintext.data(), n);
    buffered_ += n;
    plaintext_length_ += n;
    plaintext = plaintext.subspan(n);
    if (buffered_ == kWrittenChunkSize && (at + kWrittenChunkSize) % kSlice == 0) hand_over(at + kWrittenChunkSize);
  }
  return {};
}

// Seals the chunk being filled, appends the tag and sends the chunk out. The chunk index moves on
// only when the chunk went out.
Expected<void, core::IoError> KeptFileWriter::seal_chunk(bool last) {
  Nonce nonce = chunk_nonce(file_id_, next_chunk_);
  ChunkAd ad = chunk_ad(header_, next_chunk_, last, plaintext_length_);
  std::size_t stored = buffered_ + kTagSize;
  const auto plain = staged_.span().subspan(buffered_ == 0 ? 0 : chunk_at(), buffered_);
  bool sealed = sealer_->seal(std::span(nonce).subspan<kFileIdSize>(), ad.span(), plain, chunk_.span().first(buffered_),
                              chunk_.span().subspan(buffered_).first<kTagSize>());
  Expected<void, core::IoError> sent = unexpected(core::IoError::other("encryption failed"));
  if (sealed) sent = emit(chunk_.span().first(stored));
  if (!sent) {
    state_ = State::Failed;
    return sent;
  }
  buffered_ = 0;
  sealed_length_ += stored;
  ++next_chunk_;
  return {};
}

Expected<FinishedKeptFile, core::IoError> KeptFileWriter::finish() {
  TRY_VOID(check_state());
  // The bytes of the last slice that were not handed over with a whole slice.
  if (buffered_ > 0) hand_over(chunk_at() + buffered_);
  TRY_VOID(seal_chunk(true));
  auto digest = sha256_.finish();
  if (!digest) {
    state_ = State::Failed;
    return unexpected(core::IoError::other(digest.error().text()));
  }
  state_ = State::Finished;
  return FinishedKeptFile{*digest, file_id_, plaintext_length_, sealed_length_};
}

core::SecureBytes KeptFileWriter::take_sealed() {
  if (auto* memory = std::get_if<core::SecureBytes>(&output_)) return std::move(*memory);
  return {};
}

}  // namespace tarnik::kept
