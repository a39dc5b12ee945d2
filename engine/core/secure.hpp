// Buffers for secrets. SecureBytes and SecureString own their memory, cannot be copied, and overwrite
// every byte of their capacity with zeros before it is released; growing moves the contents to a new
// block and wipes the old one. Neither is ever formatted or logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/wiping_allocator.hpp"

namespace tarnik::core {

// Overwrites a range with zeros in a way the compiler may not remove.
void wipe(void* data, std::size_t size) noexcept;
// Overwrites with zeros `depth` bytes of the calling thread's stack just below the caller's frame:
// what calls that have returned left there goes. Called where work on secrets or message text ends,
// with a depth that covers the deepest such work.
void wipe_stack(std::size_t depth) noexcept;

class SecureBytes {
 public:
  SecureBytes() = default;
  // Empty, its blocks taken from and given back to `heap` (tests watch the blocks through it).
  explicit SecureBytes(const HeapCalls& heap) : heap_(&heap) {}
  explicit SecureBytes(std::size_t size);  // zero-filled
  explicit SecureBytes(std::span<const std::uint8_t> bytes);
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  SecureBytes(SecureBytes&& other) noexcept;
  SecureBytes& operator=(SecureBytes&& other) noexcept;
  ~SecureBytes();

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

  void append(std::span<const std::uint8_t> bytes);
  void resize(std::size_t size);  // new bytes are zero
  void clear() noexcept;          // wipes and releases
  SecureBytes copy() const { return SecureBytes(span()); }

 private:
  void reserve_exact(std::size_t capacity);

  const HeapCalls* heap_ = &system_heap;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class SecureString {
 public:
  SecureString() = default;
  explicit SecureString(std::string_view text);
  SecureString(const SecureString&) = delete;
  SecureString& operator=(const SecureString&) = delete;
  SecureString(SecureString&&) noexcept = default;
  SecureString& operator=(SecureString&&) noexcept = default;

  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_.span(); }
  void append(std::string_view text);
  void clear() noexcept { bytes_.clear(); }
  SecureString copy() const { return SecureString(view()); }

 private:
  SecureBytes bytes_;
};

// Moves a secret that came as a plain string (a password from the page) into wiping memory, and
// zeroes and empties the string.
SecureString take_secret(std::string& text);

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

}  // namespace tarnik::core
