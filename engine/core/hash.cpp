/*
 * Computes SHA-1 and SHA-256 through OpenSSL's EVP interface. Both streaming classes pass their
 * bytes to a Context built on MdContext, which holds the EVP state and remembers a failure until
 * finish() turns it into an IoError. The one-shot functions run a streaming object over a single
 * span, and the _hex forms encode the digest that gives, so they all share one error path.
 */
#include "engine/core/hash.hpp"

#include <openssl/evp.h>

#include "engine/core/encoding.hpp"

namespace tarnik::core {
namespace {

constexpr std::string_view kSha1 = "SHA-1";
constexpr std::string_view kSha256 = "SHA-256";

// One digest in progress. `failed` is set by the first OpenSSL call that does not succeed (a
// context that could not be made counts); from then on nothing more is hashed.
struct MdContext {
  MdContext(const EVP_MD* md, std::string_view name) : ctx(EVP_MD_CTX_new()), algorithm(name) {
    // The null test comes first, so EVP_DigestInit_ex is not called without a context; OpenSSL
    // reports success as 1.
    failed = ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1;
  }
  ~MdContext() { EVP_MD_CTX_free(ctx); }
  MdContext(const MdContext&) = delete;
  MdContext& operator=(const MdContext&) = delete;

  void update(std::span<const std::uint8_t> data) {
    if (!failed) failed = EVP_DigestUpdate(ctx, data.data(), data.size()) != 1;
  }
  template <std::size_t N>
  Expected<std::array<std::uint8_t, N>, IoError> finish() {
    std::array<std::uint8_t, N> out{};
    unsigned int length = 0;
    // N must be the algorithm's digest size, 20 for SHA-1 and 32 for SHA-256: OpenSSL writes that
    // many bytes to `out` whatever N is, and the length is compared only afterwards.
    if (failed || EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != N) {
      failed = true;
      return unexpected(digest_failed(algorithm));
    }
    return out;
  }

  EVP_MD_CTX* ctx;
  std::string_view algorithm;
  bool failed = false;
};

}  // namespace

IoError digest_failed(std::string_view algorithm) {
  return IoError::other(std::string(algorithm) + " could not be computed");
}

Expected<Sha1Digest, IoError> sha1(std::span<const std::uint8_t> data) {
  Sha1 h;
  h.update(data);
  return h.finish();
}

Expected<Sha256Digest, IoError> sha256(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

Expected<std::string, IoError> sha1_hex(std::string_view text) {
  auto digest = TRY(sha1({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  return hex_encode(digest);
}

Expected<std::string, IoError> sha256_hex(std::span<const std::uint8_t> data) {
  auto digest = TRY(sha256(data));
  return hex_encode(digest);
}

struct Sha256::Context : MdContext {
  Context() : MdContext(EVP_sha256(), kSha256) {}
};
Sha256::Sha256() : context_(std::make_unique<Context>()) {}
// Defaulted here, where Context is complete, because std::unique_ptr needs the full type to delete
// it. A moved-from Sha256 has no context and may only be assigned to or destroyed.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
void Sha256::update(std::span<const std::uint8_t> data) { context_->update(data); }
Expected<Sha256Digest, IoError> Sha256::finish() { return context_->finish<32>(); }

struct Sha1::Context : MdContext {
  Context() : MdContext(EVP_sha1(), kSha1) {}
};
Sha1::Sha1() : context_(std::make_unique<Context>()) {}
Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;
void Sha1::update(std::span<const std::uint8_t> data) { context_->update(data); }
Expected<Sha1Digest, IoError> Sha1::finish() { return context_->finish<20>(); }

}  // namespace tarnik::core
