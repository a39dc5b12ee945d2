#include "engine/backup-crypto/password_key.hpp"

#include <algorithm>
#include <array>
#include <new>

#include <openssl/evp.h>

namespace tarnik::backup {
namespace {

constexpr std::size_t kHmacBlock = 64;  // SHA-1 and SHA-256 alike
constexpr std::size_t kLargestDigest = 32;
constexpr std::uint32_t kCancelPollRounds = 256;

struct DigestContext {
  DigestContext() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) throw std::bad_alloc();
  }
  ~DigestContext() { EVP_MD_CTX_free(ctx); }  // OpenSSL zeroes the hash state as it frees it
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  EVP_MD_CTX* ctx;
};

void check(int openssl_result) {
  if (openssl_result != 1) throw std::bad_alloc();
}

// The HMAC of one key: the hash states after the key's inner and outer pad blocks, made once, and a
// working state that each MAC starts by copying one of them into.
class HmacStates {
 public:
  HmacStates(const EVP_MD* md, std::span<const std::uint8_t> key) : size_(static_cast<std::size_t>(EVP_MD_get_size(md))) {
    std::array<std::uint8_t, kHmacBlock> block{};
    if (key.size() > kHmacBlock) {
      unsigned int length = 0;
      check(EVP_Digest(key.data(), key.size(), block.data(), &length, md, nullptr));
    } else {
      std::copy(key.begin(), key.end(), block.begin());
    }
    std::array<std::uint8_t, kHmacBlock> pad;
    for (std::size_t i = 0; i < kHmacBlock; ++i) pad[i] = block[i] ^ 0x36;
    check(EVP_DigestInit_ex(inner_.ctx, md, nullptr));
    check(EVP_DigestUpdate(inner_.ctx, pad.data(), pad.size()));
    for (std::size_t i = 0; i < kHmacBlock; ++i) pad[i] = block[i] ^ 0x5c;
    check(EVP_DigestInit_ex(outer_.ctx, md, nullptr));
    check(EVP_DigestUpdate(outer_.ctx, pad.data(), pad.size()));
    core::wipe(block.data(), block.size());
    core::wipe(pad.data(), pad.size());
  }

  std::size_t size() const { return size_; }

  // out = HMAC(key, a || b); `out` may be `a`.
  void mac(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint8_t* out) {
    check(EVP_MD_CTX_copy_ex(work_.ctx, inner_.ctx));
    check(EVP_DigestUpdate(work_.ctx, a.data(), a.size()));
    if (!b.empty()) check(EVP_DigestUpdate(work_.ctx, b.data(), b.size()));
    check(EVP_DigestFinal_ex(work_.ctx, inner_digest_.data(), nullptr));
    check(EVP_MD_CTX_copy_ex(work_.ctx, outer_.ctx));
    check(EVP_DigestUpdate(work_.ctx, inner_digest_.data(), size_));
    check(EVP_DigestFinal_ex(work_.ctx, out, nullptr));
  }

  ~HmacStates() { core::wipe(inner_digest_.data(), inner_digest_.size()); }

 private:
  std::size_t size_;
  DigestContext inner_, outer_, work_;
  std::array<std::uint8_t, kLargestDigest> inner_digest_{};
};

}  // namespace

bool pbkdf2_hmac(HmacDigest digest, std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                 std::uint32_t rounds, std::span<std::uint8_t> out, const std::atomic<bool>& cancel) {
  HmacStates hmac(digest == HmacDigest::Sha1 ? EVP_sha1() : EVP_sha256(), password);
  const std::size_t size = hmac.size();
  std::array<std::uint8_t, kLargestDigest> u{};
  std::array<std::uint8_t, kLargestDigest> t{};
  bool cancelled = false;

  for (std::uint32_t block = 1; !cancelled && (block - 1) * size < out.size(); ++block) {
    const std::array<std::uint8_t, 4> index{static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
                                            static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
    hmac.mac(salt, index, u.data());
    std::copy_n(u.begin(), size, t.begin());
    for (std::uint32_t round = 1;; ++round) {
      bool last = round >= rounds;
      if ((round % kCancelPollRounds == 0 || last) && cancel.load(std::memory_order_relaxed)) {
        cancelled = true;
        break;
      }
      if (last) break;
      hmac.mac(std::span(u.data(), size), {}, u.data());
      for (std::size_t i = 0; i < size; ++i) t[i] ^= u[i];
    }
    std::size_t offset = (block - 1) * size;
    std::copy_n(t.begin(), std::min(size, out.size() - offset), out.begin() + offset);
  }
  core::wipe(u.data(), u.size());
  core::wipe(t.data(), t.size());
  if (cancelled) core::wipe(out.data(), out.size());
  return !cancelled;
}

Expected<AppleKey, BackupError> derive_apple_key(std::span<const std::uint8_t> password, const Keybag& keybag,
                                                 const std::atomic<bool>& cancel) {
  if (keybag.dpic == 0 || keybag.iter == 0) return unexpected(BackupError::damaged("keybag iteration count is zero"));
  if (cancel.load(std::memory_order_relaxed)) return unexpected(BackupError::cancelled());
  core::SecureBytes stage_one(32);
  if (!pbkdf2_hmac(HmacDigest::Sha256, password, keybag.dpsl, keybag.dpic, stage_one.span(), cancel))
    return unexpected(BackupError::cancelled());
  core::SecureBytes stage_two(AppleKey::kSize);
  if (!pbkdf2_hmac(HmacDigest::Sha1, stage_one.span(), keybag.salt, keybag.iter, stage_two.span(), cancel))
    return unexpected(BackupError::cancelled());
  return AppleKey(std::span<const std::uint8_t, AppleKey::kSize>(stage_two.data(), AppleKey::kSize));
}

}  // namespace tarnik::backup
