/*
 * Stretches a password into key bytes with PBKDF2 over OpenSSL digests. derive_apple_key runs
 * pbkdf2_hmac twice, the first output serving as the second password. Each run keys one
 * HmacStates, then has pbkdf2_block make one digest-sized piece of the output at a time, the
 * pieces sharing the keyed states and two work buffers. set_key must succeed before the first mac,
 * which copies the states it leaves.
 */
#include "engine/backup-crypto/password_key.hpp"

#include <algorithm>
#include <array>

#include <openssl/evp.h>

#include "engine/core/hash.hpp"

namespace tarnik::backup {
namespace {

constexpr std::size_t kHmacBlock = 64;  // SHA-1 and SHA-256 alike
constexpr std::size_t kLargestDigest = 32;
constexpr std::uint32_t kCancelPollRounds = 256;

struct DigestContext {
  DigestContext() : ctx(EVP_MD_CTX_new()) {}
  ~DigestContext() { EVP_MD_CTX_free(ctx); }  // OpenSSL zeroes the hash state as it frees it
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  EVP_MD_CTX* ctx;  // null when OpenSSL could not make one
};

// The HMAC of one key: the hash states after the key's inner and outer pad blocks, made once, and a
// working state that each MAC starts by copying one of them into. Every step answers false when an
// OpenSSL call fails.
class HmacStates {
 public:
  explicit HmacStates(const EVP_MD* md) : md_(md), size_(static_cast<std::size_t>(EVP_MD_get_size(md))) {}

  std::size_t size() const { return size_; }

  [[nodiscard]] bool set_key(std::span<const std::uint8_t> key) {
    if (inner_.ctx == nullptr || outer_.ctx == nullptr || work_.ctx == nullptr) return false;
    // The zero fill is the padding HMAC needs: a 2-byte key is followed by 62 zero bytes, and an
    // empty key is a block of zeros.
    std::array<std::uint8_t, kHmacBlock> block{};
    std::array<std::uint8_t, kHmacBlock> pad;
    bool ok = true;
    // A key of exactly 64 bytes is used as it is; one of 65 is replaced by its digest, for SHA-1
    // 20 bytes with 44 zeros after them.
    if (key.size() > kHmacBlock) {
      unsigned int length = 0;
      ok = EVP_Digest(key.data(), key.size(), block.data(), &length, md_, nullptr) == 1;
    } else {
      std::copy(key.begin(), key.end(), block.begin());
    }
    for (std::size_t i = 0; i < kHmacBlock; ++i) pad[i] = block[i] ^ 0x36;
    ok = ok && EVP_DigestInit_ex(inner_.ctx, md_, nullptr) == 1 &&
         EVP_DigestUpdate(inner_.ctx, pad.data(), pad.size()) == 1;
    for (std::size_t i = 0; i < kHmacBlock; ++i) pad[i] = block[i] ^ 0x5c;
    ok = ok && EVP_DigestInit_ex(outer_.ctx, md_, nullptr) == 1 &&
         EVP_DigestUpdate(outer_.ctx, pad.data(), pad.size()) == 1;
    core::wipe(block.data(), block.size());
    core::wipe(pad.data(), pad.size());
    return ok;
  }

  // out = HMAC(key, a || b); `out` may be `a`.
  [[nodiscard]] bool mac(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint8_t* out) {
    // The keyed states are copied, not updated, so they serve the next MAC unchanged. Only the
    // last call writes out, long after a was absorbed, which is why the two may overlap.
    return EVP_MD_CTX_copy_ex(work_.ctx, inner_.ctx) == 1 && EVP_DigestUpdate(work_.ctx, a.data(), a.size()) == 1 &&
           (b.empty() || EVP_DigestUpdate(work_.ctx, b.data(), b.size()) == 1) &&
           EVP_DigestFinal_ex(work_.ctx, inner_digest_.data(), nullptr) == 1 &&
           EVP_MD_CTX_copy_ex(work_.ctx, outer_.ctx) == 1 &&
           EVP_DigestUpdate(work_.ctx, inner_digest_.data(), size_) == 1 &&
           EVP_DigestFinal_ex(work_.ctx, out, nullptr) == 1;
  }

  ~HmacStates() { core::wipe(inner_digest_.data(), inner_digest_.size()); }

 private:
  const EVP_MD* md_;
  std::size_t size_;
  DigestContext inner_, outer_, work_;
  std::array<std::uint8_t, kLargestDigest> inner_digest_{};
};

// OpenSSL could not compute the HMAC named `algorithm`.
BackupError hmac_failed(std::string_view algorithm) { return BackupError::io(core::digest_failed(algorithm)); }

// One PBKDF2 block, T = U1 ^ U2 ^ ... ^ U(rounds), polling the cancel flag as described above.
Expected<void, BackupError> pbkdf2_block(HmacStates& hmac, std::span<const std::uint8_t> salt, std::uint32_t block,
                                         std::uint32_t rounds, std::uint8_t* u, std::uint8_t* t,
                                         const std::atomic<bool>& cancel, std::string_view algorithm) {
  const std::size_t size = hmac.size();
  // The block number follows the salt as four bytes, high byte first (block 2 is 00 00 00 02), so
  // that blocks under one password and salt differ.
  const std::array<std::uint8_t, 4> index{static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
                                          static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
  if (!hmac.mac(salt, index, u)) return unexpected(hmac_failed(algorithm));
  std::copy_n(u, size, t);
  // U1 is already in t, so pass n either stops or adds U(n+1). With 3 rounds, passes 1 and 2 add
  // U2 and U3 and pass 3 returns; with 0 or 1, pass 1 returns. The stop comes before the
  // increment, so UINT32_MAX rounds do not wrap the counter.
  for (std::uint32_t round = 1;; ++round) {
    bool last = round >= rounds;
    if ((round % kCancelPollRounds == 0 || last) && cancel.load(std::memory_order_relaxed))
      return unexpected(BackupError::cancelled());
    if (last) return {};
    if (!hmac.mac(std::span(u, size), {}, u)) return unexpected(hmac_failed(algorithm));
    for (std::size_t i = 0; i < size; ++i) t[i] ^= u[i];
  }
}

}  // namespace

Expected<void, BackupError> pbkdf2_hmac(HmacDigest digest, std::span<const std::uint8_t> password,
                                        std::span<const std::uint8_t> salt, std::uint32_t rounds,
                                        std::span<std::uint8_t> out, const std::atomic<bool>& cancel) {
  const std::string_view algorithm = digest == HmacDigest::Sha1 ? "HMAC-SHA-1" : "HMAC-SHA-256";
  HmacStates hmac(digest == HmacDigest::Sha1 ? EVP_sha1() : EVP_sha256());
  const std::size_t size = hmac.size();
  std::array<std::uint8_t, kLargestDigest> u{};
  std::array<std::uint8_t, kLargestDigest> t{};
  Expected<void, BackupError> result;
  // Failures are kept in result instead of returned at once, so that control reaches the wipes
  // below.
  if (!hmac.set_key(password)) result = unexpected(hmac_failed(algorithm));
  // A 32-byte out with SHA-1 takes bytes 0 to 19 from block 1 and the last 12 from block 2; block
  // 3 would start at 40 and is not made. An empty out makes no block.
  for (std::uint32_t block = 1; result && (block - 1) * size < out.size(); ++block) {
    result = pbkdf2_block(hmac, salt, block, rounds, u.data(), t.data(), cancel, algorithm);
    if (!result) break;
    std::size_t offset = (block - 1) * size;
    std::copy_n(t.begin(), std::min(size, out.size() - offset), out.begin() + offset);
  }
  core::wipe(u.data(), u.size());
  core::wipe(t.data(), t.size());
  // Block 1 may already be in out when block 2 fails, and part of a key must not stay behind.
  if (!result) core::wipe(out.data(), out.size());
  return result;
}

Expected<AppleKey, BackupError> derive_apple_key(std::span<const std::uint8_t> password, const Keybag& keybag,
                                                 const std::atomic<bool>& cancel) {
  // pbkdf2_hmac would count 0 rounds as 1 and still give a key, so a zero count has to be refused
  // here.
  if (keybag.dpic == 0 || keybag.iter == 0) return unexpected(BackupError::damaged("keybag iteration count is zero"));
  if (cancel.load(std::memory_order_relaxed)) return unexpected(BackupError::cancelled());
  core::SecureBytes stage_one(32);
  TRY_VOID(pbkdf2_hmac(HmacDigest::Sha256, password, keybag.dpsl, keybag.dpic, stage_one.span(), cancel));
  core::SecureBytes stage_two(AppleKey::kSize);
  TRY_VOID(pbkdf2_hmac(HmacDigest::Sha1, stage_one.span(), keybag.salt, keybag.iter, stage_two.span(), cancel));
  return AppleKey(std::span<const std::uint8_t, AppleKey::kSize>(stage_two.data(), AppleKey::kSize));
}

}  // namespace tarnik::backup
