// ReadAheadStream: a stream that reads the stream it wraps in large pieces and serves the reads made
// of it from what it holds. A reader that takes a frame's header, a record's bytes and the few bytes
// after them in reads of their own then costs one read of the inner stream (one trip through the
// I/O loop) for many of its own.
//
// It holds at most `capacity` bytes, read into one buffer made with the stream, whatever the peer
// sends. It reads the inner stream only when it holds nothing, so the inner stream's end or failure
// reaches the reader after every byte that came before it, and a read it is asked for while holding
// bytes never waits. read_some copies what it holds into the reader's buffer; read_view lends it,
// without a copy. A read at least as large as its buffer, asked while it holds nothing, goes straight
// into the reader's buffer. Writes, flushes and shutdowns go straight through.
//
// Whatever it has read ahead belongs to this stream alone: the inner stream is not to be read past it.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/core/async/stream.hpp"

namespace tarnik::core::async {

inline constexpr std::size_t kReadAhead = 262'144;

class ReadAheadStream final : public ByteStream {
 public:
  explicit ReadAheadStream(std::unique_ptr<ByteStream> inner, std::size_t capacity = kReadAhead);

  Task<Expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) override;
  Task<Expected<std::span<const std::uint8_t>, IoError>> read_view(std::span<std::uint8_t> scratch) override;
  Task<Expected<std::size_t, IoError>> write_some(std::span<const std::uint8_t> bytes) override {
    return inner_->write_some(bytes);
  }
  Task<Expected<void, IoError>> flush() override { return inner_->flush(); }
  Task<Expected<void, IoError>> shutdown() override { return inner_->shutdown(); }

  // Bytes read from the inner stream and not yet given out.
  std::size_t held() const { return end_ - begin_; }

 private:
  // Reads the inner stream into the buffer once it holds nothing; false at the end of the stream.
  Task<Expected<bool, IoError>> refill();

  std::unique_ptr<ByteStream> inner_;
  std::vector<std::uint8_t> ahead_;
  std::size_t begin_ = 0;  // the held bytes are ahead_[begin_, end_)
  std::size_t end_ = 0;
};

std::unique_ptr<ReadAheadStream> read_ahead(std::unique_ptr<ByteStream> inner, std::size_t capacity = kReadAhead);

}  // namespace tarnik::core::async
