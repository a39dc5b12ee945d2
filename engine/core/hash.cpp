#include "engine/core/hash.hpp"

#include <new>
#include <stdexcept>

#include <openssl/evp.h>

#include "engine/core/encoding.hpp"

namespace tarnik::core {
namespace {

struct MdContext {
  explicit MdContext(const EVP_MD* md) : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) throw std::bad_alloc();
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) throw std::runtime_error("digest init failed");
  }
  ~MdContext() { EVP_MD_CTX_free(ctx); }
  void update(std::span<const std::uint8_t> data) {
    if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1)
      throw std::runtime_error("digest update failed");
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> finish() {
    std::array<std::uint8_t, N> out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != N)
      throw std::runtime_error("digest final failed");
    return out;
  }
  EVP_MD_CTX* ctx;
};

}  // namespace

Sha1Digest sha1(std::span<const std::uint8_t> data) {
  Sha1 h;
  h.update(data);
  return h.finish();
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string sha1_hex(std::string_view text) {
  return hex_encode(sha1({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return hex_encode(sha256(data)); }

struct Sha256::Context : MdContext {
  Context() : MdContext(EVP_sha256()) {}
};
Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
void Sha256::update(std::span<const std::uint8_t> data) { context_->update(data); }
Sha256Digest Sha256::finish() { return context_->finish<32>(); }

struct Sha1::Context : MdContext {
  Context() : MdContext(EVP_sha1()) {}
};
Sha1::Sha1() : context_(std::make_unique<Context>()) {}
Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;
void Sha1::update(std::span<const std::uint8_t> data) { context_->update(data); }
Sha1Digest Sha1::finish() { return context_->finish<20>(); }

}  // namespace tarnik::core
