/*
 * Implements buffers that zero their memory before giving it back, and the helpers around them.
 * SecureBytes holds one heap block and does the work; SecureString forwards to it. Growth by
 * append or resize goes through reserve_exact, and release goes through clear, which the
 * destructor and move assignment share. The size never exceeds the capacity.
 */
#include "engine/core/secure.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <openssl/crypto.h>
#include <sodium/utils.h>

namespace tarnik::core {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void wipe_stack(std::size_t depth) noexcept { sodium_stackzero(depth); }

SecureBytes::SecureBytes(std::size_t size) { resize(size); }

SecureBytes::SecureBytes(std::span<const std::uint8_t> bytes) { append(bytes); }

SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : heap_(other.heap_),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    clear();
    // The heap goes with the block, which has to be freed by the heap that gave it.
    heap_ = other.heap_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecureBytes::~SecureBytes() { clear(); }

void SecureBytes::clear() noexcept {
  // Covers the capacity, not just the size, so spare bytes are zeroed too.
  wipe(data_, capacity_);
  if (data_ != nullptr) heap_->free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecureBytes::reserve_exact(std::size_t capacity) {
  // A malloc of zero bytes may answer null, which would look like a failure, so one byte is
  // requested.
  auto* block = static_cast<std::uint8_t*>(heap_->malloc(capacity == 0 ? 1 : capacity));
  // Thrown before anything changes, so the old contents survive a failed growth.
  if (block == nullptr) throw std::bad_alloc();
  if (size_ != 0) std::memcpy(block, data_, size_);
  wipe(data_, capacity_);
  if (data_ != nullptr) heap_->free(data_);
  data_ = block;
  capacity_ = capacity;
}

void SecureBytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_) {
    // Keeps the new size within half of SIZE_MAX, so that the sum cannot wrap.
    if (bytes.size() > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    std::size_t wanted = size_ + bytes.size();
    // At least doubles, so repeated small appends seldom move the data: a full block of 16 that
    // takes one more byte grows to 32, not 17.
    reserve_exact(wanted > capacity_ * 2 ? wanted : capacity_ * 2);
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecureBytes::resize(std::size_t size) {
  if (size > capacity_) reserve_exact(size);
  if (size > size_) std::memset(data_ + size_, 0, size - size_);
  else wipe(data_ + size, size_ - size);
  size_ = size;
}

SecureString::SecureString(std::string_view text) { append(text); }

SecureString take_secret(std::string& text) {
  SecureString secret(text);
  // Must come before clear(), which sets the length to zero without erasing the characters.
  wipe(text.data(), text.size());
  text.clear();
  return secret;
}

void SecureString::append(std::string_view text) {
  bytes_.append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarnik::core
