/*
 * Keeps a window [begin_, end_) over one buffer: reads take bytes from its front, and refill()
 * replaces it only once it is empty. Both read methods share that window, so copies and views can
 * be mixed and the bytes still come in order.
 */
#include "engine/core/async/read_ahead.hpp"

#include <algorithm>
#include <cstring>

namespace tarnik::core::async {

ReadAheadStream::ReadAheadStream(std::unique_ptr<ByteStream> inner, std::size_t capacity)
    : inner_(std::move(inner)), ahead_(std::max<std::size_t>(capacity, 1)) {}

Task<Expected<bool, IoError>> ReadAheadStream::refill() {
  // A failed read returns here with the window untouched, thus still empty.
  CO_TRY(auto n, co_await inner_->read_some(ahead_));
  begin_ = 0;
  end_ = std::min(n, ahead_.size());
  co_return end_ > 0;
}

Task<Expected<std::size_t, IoError>> ReadAheadStream::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return 0;
  if (begin_ == end_) {
    if (buffer.size() >= ahead_.size()) co_return co_await inner_->read_some(buffer);
    CO_TRY(auto more, co_await refill());
    if (!more) co_return 0;
  }
  // Never tops up from the inner stream: with 4 bytes held, a read of 5 gives 4.
  const std::size_t n = std::min(buffer.size(), end_ - begin_);
  std::memcpy(buffer.data(), ahead_.data() + begin_, n);
  begin_ += n;
  co_return n;
}

Task<Expected<std::span<const std::uint8_t>, IoError>> ReadAheadStream::read_view(std::span<std::uint8_t> scratch) {
  if (scratch.empty()) co_return std::span<const std::uint8_t>();
  if (begin_ == end_) {
    if (scratch.size() >= ahead_.size()) co_return co_await inner_->read_view(scratch);
    CO_TRY(auto more, co_await refill());
    if (!more) co_return std::span<const std::uint8_t>();
  }
  const std::size_t n = std::min(scratch.size(), end_ - begin_);
  std::span<const std::uint8_t> lent(ahead_.data() + begin_, n);
  // Only the index moves; the lent bytes stay in place until a later refill overwrites them.
  begin_ += n;
  co_return lent;
}

std::unique_ptr<ReadAheadStream> read_ahead(std::unique_ptr<ByteStream> inner, std::size_t capacity) {
  return std::make_unique<ReadAheadStream>(std::move(inner), capacity);
}

}  // namespace tarnik::core::async
