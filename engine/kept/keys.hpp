// The reading's CopyKey and the ids drawn for kept files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/core/expected.hpp"
#include "engine/core/secure.hpp"
#include "engine/core/io_error.hpp"

namespace tarnik::kept {

// 16 random bytes drawn for one kept file alone; the first two thirds of each chunk's nonce.
using FileId = std::array<std::uint8_t, 16>;

// The 32-byte key that seals every kept file of one reading. It lives only in memory, cannot be
// copied by accident (copy() says so), and is zeroed when dropped.
class CopyKey {
 public:
  static constexpr std::size_t kSize = 32;

  explicit CopyKey(std::span<const std::uint8_t, kSize> bytes) : bytes_(bytes) {}
  // A fresh key from the system's random source.
  static Expected<CopyKey, core::IoError> random();

  CopyKey(CopyKey&&) noexcept = default;
  CopyKey& operator=(CopyKey&&) noexcept = default;
  CopyKey copy() const { return CopyKey(bytes()); }

  std::span<const std::uint8_t, kSize> bytes() const { return std::span<const std::uint8_t, kSize>(bytes_.data(), kSize); }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  core::SecureBytes bytes_;
};

}  // namespace tarnik::kept
