#include <algorithm>
#include <cstring>
#include <new>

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
  std::copy(std::begin(kMagic), std::end(kMagic), header_.begin());
  header_[kVersionOffset] = kVersion;
  header_[kAlgorithmOffset] = kAlgorithmXChaCha20Poly1305;
  core::write_be<std::uint32_t>(header_.data() + kChunkSizeOffset, kWrittenChunkSize);
  std::copy(file_id_.begin(), file_id_.end(), header_.begin() + kFileIdOffset);
}

Expected<KeptFileWriter, core::IoError> KeptFileWriter::create(Output output, const CopyKey& key) {
  FileId file_id;
  TRY_VOID(fill_random(file_id));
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

Expected<void, core::IoError> KeptFileWriter::write(std::span<const std::uint8_t> plaintext) {
  TRY_VOID(check_state());
  // A large write is hashed on the hashing thread while this one seals it; the caller's bytes are
  // theirs again only once the hashing is done with them, whatever happens.
  sha256_.add(plaintext);
  struct WaitForHash {
    core::Sha256Beside& sha256;
    ~WaitForHash() { sha256.wait(); }
  } wait_for_hash{sha256_};

  while (!plaintext.empty()) {
    if (buffered_ == kWrittenChunkSize) TRY_VOID(seal_chunk(false));
    std::size_t n = std::min<std::size_t>(kWrittenChunkSize - buffered_, plaintext.size());
    std::memcpy(chunk_.data() + buffered_, plaintext.data(), n);
    buffered_ += n;
    plaintext_length_ += n;
    plaintext = plaintext.subspan(n);
  }
  return {};
}

// Seals the buffer in place, appends the tag and sends the chunk out. The buffer is zeroed and
// emptied whatever happens; the chunk index moves on only when the chunk went out.
Expected<void, core::IoError> KeptFileWriter::seal_chunk(bool last) {
  Nonce nonce = chunk_nonce(file_id_, next_chunk_);
  ChunkAd ad = chunk_ad(header_, next_chunk_, last, plaintext_length_);
  std::size_t stored = buffered_ + kTagSize;
  bool sealed = sealer_->seal(std::span(nonce).subspan<kFileIdSize>(), ad.span(), chunk_.span().first(buffered_),
                              chunk_.span().subspan(buffered_).first<kTagSize>());
  Expected<void, core::IoError> sent = unexpected(core::IoError::other("encryption failed"));
  if (sealed) sent = emit(chunk_.span().first(stored));
  core::wipe(chunk_.data(), chunk_.size());
  buffered_ = 0;
  if (!sent) {
    state_ = State::Failed;
    return sent;
  }
  sealed_length_ += stored;
  ++next_chunk_;
  return {};
}

Expected<FinishedKeptFile, core::IoError> KeptFileWriter::finish() {
  TRY_VOID(check_state());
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
