// SHA-1 and SHA-256 over OpenSSL, one-shot and streaming, with lowercase hexadecimal output.
// OpenSSL may fail to make or run a digest (in practice only when it cannot allocate); that is a
// HashError value, never an exception.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/expected.hpp"

namespace tarnik::core {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// OpenSSL could not compute a digest.
struct HashError {
  std::string_view algorithm;  // a name in static storage: "SHA-1", "SHA-256", "HMAC-SHA-1", ...
  std::string text() const;    // "SHA-256 could not be computed"
};

Expected<Sha1Digest, HashError> sha1(std::span<const std::uint8_t> data);
Expected<Sha256Digest, HashError> sha256(std::span<const std::uint8_t> data);
Expected<std::string, HashError> sha1_hex(std::string_view text);
Expected<std::string, HashError> sha256_hex(std::span<const std::uint8_t> data);

// Streaming SHA-256: update() any number of times, then finish() once. A failure of OpenSSL on the
// way is kept and reported by finish(); updates after it do nothing.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const std::uint8_t> data);
  Expected<Sha256Digest, HashError> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(Sha1&&) noexcept;
  Sha1& operator=(Sha1&&) noexcept;
  void update(std::span<const std::uint8_t> data);
  Expected<Sha1Digest, HashError> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace tarnik::core
