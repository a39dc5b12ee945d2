// SHA-1 and SHA-256 over OpenSSL, one-shot and streaming, with lowercase hexadecimal output.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarnik::core {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha1Digest sha1(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::span<const std::uint8_t> data);
std::string sha1_hex(std::string_view text);
std::string sha256_hex(std::span<const std::uint8_t> data);

// Streaming SHA-256: update() any number of times, then finish() once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const std::uint8_t> data);
  Sha256Digest finish();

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
  Sha1Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace tarnik::core
