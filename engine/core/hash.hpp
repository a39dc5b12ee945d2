// SHA-1 and SHA-256 over OpenSSL, one-shot and streaming, with lowercase hexadecimal output.
// OpenSSL may fail to make or run a digest (in practice only when it cannot allocate); that is an
// IoError value (digest_failed), never an exception.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"

namespace tarnik::core {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// OpenSSL could not compute the digest `algorithm` ("SHA-1", "SHA-256", "HMAC-SHA-1", ...): an
// IoError of kind Other, "SHA-256 could not be computed".
IoError digest_failed(std::string_view algorithm);

Expected<Sha1Digest, IoError> sha1(std::span<const std::uint8_t> data);
Expected<Sha256Digest, IoError> sha256(std::span<const std::uint8_t> data);
Expected<std::string, IoError> sha1_hex(std::string_view text);
Expected<std::string, IoError> sha256_hex(std::span<const std::uint8_t> data);

// Streaming SHA-256: update() any number of times, then finish() once. A failure of OpenSSL on the
// way is kept and reported by finish(); updates after it do nothing.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const std::uint8_t> data);
  Expected<Sha256Digest, IoError> finish();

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
  Expected<Sha1Digest, IoError> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace tarnik::core
