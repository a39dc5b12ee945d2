// A byte stream over bytes in memory: reads give the input in pieces of at most `read_piece` bytes,
// writes are collected with the size of each write, and flushes are counted. For tests, fuzzing and
// benchmarks of the code above streams.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/async/stream.hpp"

namespace tarnik::core::async {

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::span<const std::uint8_t> input, std::size_t read_piece = SIZE_MAX)
      : input_(input), read_piece_(std::max<std::size_t>(read_piece, 1)) {}

  Task<Expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) override {
    std::size_t n = std::min({buffer.size(), input_.size() - position_, read_piece_});
    if (n > 0) std::memcpy(buffer.data(), input_.data() + position_, n);
    position_ += n;
    co_return n;
  }

  Task<Expected<std::size_t, IoError>> write_some(std::span<const std::uint8_t> bytes) override {
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    write_sizes_.push_back(bytes.size());
    co_return bytes.size();
  }

  Task<Expected<void, IoError>> flush() override {
    flushes_.push_back(write_sizes_.size());
    co_return Expected<void, IoError>();
  }

  Task<Expected<void, IoError>> shutdown() override { co_return Expected<void, IoError>(); }

  // Starts reading the input again from its beginning.
  void rewind() { position_ = 0; }
  std::size_t position() const { return position_; }
  const std::vector<std::uint8_t>& written() const { return written_; }
  const std::vector<std::size_t>& write_sizes() const { return write_sizes_; }
  // For each flush, how many writes came before it.
  const std::vector<std::size_t>& flushes() const { return flushes_; }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t read_piece_;
  std::size_t position_ = 0;
  std::vector<std::uint8_t> written_;
  std::vector<std::size_t> write_sizes_;
  std::vector<std::size_t> flushes_;
};

}  // namespace tarnik::core::async
