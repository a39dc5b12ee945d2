// Bounds-checked reads of big- and little-endian integers from outside bytes. Every read names its
// offset; a read that would pass the end answers nothing instead of touching memory.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace tarnik::core {

template <class T>
  requires std::is_unsigned_v<T>
std::optional<T> read_be(std::span<const std::uint8_t> data, std::uint64_t offset) {
  if (offset > data.size() || data.size() - offset < sizeof(T)) return std::nullopt;
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value << 8 | data[offset + i]);
  return value;
}

template <class T>
  requires std::is_unsigned_v<T>
std::optional<T> read_le(std::span<const std::uint8_t> data, std::uint64_t offset) {
  if (offset > data.size() || data.size() - offset < sizeof(T)) return std::nullopt;
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>(value << 8 | data[offset + i]);
  return value;
}

// Reads an unsigned big-endian integer of `width` bytes (1 to 8).
inline std::optional<std::uint64_t> read_be_sized(std::span<const std::uint8_t> data,
                                                  std::uint64_t offset, unsigned width) {
  if (width == 0 || width > 8 || offset > data.size() || data.size() - offset < width)
    return std::nullopt;
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value = value << 8 | data[offset + i];
  return value;
}

// The bytes [offset, offset + length) when they lie inside data.
inline std::optional<std::span<const std::uint8_t>> slice(std::span<const std::uint8_t> data,
                                                          std::uint64_t offset, std::uint64_t length) {
  if (offset > data.size() || data.size() - offset < length) return std::nullopt;
  return data.subspan(offset, length);
}

template <class T>
  requires std::is_unsigned_v<T>
void write_be(std::uint8_t* out, T value) {
  for (std::size_t i = sizeof(T); i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(value);
    value = static_cast<T>(value >> 8);
  }
}

template <class T>
  requires std::is_unsigned_v<T>
void write_le(std::uint8_t* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<std::uint8_t>(value);
    value = static_cast<T>(value >> 8);
  }
}

// Overflow-checked 64-bit arithmetic on outside values.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace tarnik::core
