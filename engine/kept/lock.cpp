/*
 * Turns a password into a LockKey, seals a CopyKey under it into the 154 bytes of a lock, and
 * leads from such bytes back to the CopyKey. seal_lock writes the LockKey's salt and costs into
 * the header, so a reader gets from parse_lock what stretch_password needs to derive the same key
 * again. The reader then hands that key and the same bytes to unseal_copy_key. settings_in_range
 * guards both parsing and stretching.
 */
#include "engine/kept/lock.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <argon2.h>
#include <sodium.h>

#include "engine/core/bytes.hpp"
#include "engine/core/hash.hpp"
#include "engine/core/platform/files.hpp"
#include "engine/core/random.hpp"
#include "engine/kept/sodium.hpp"

namespace tarnik::kept {

using namespace lock_format;

namespace {

// parse_lock and stretch_password share these limits through settings_in_range, so a Valid lock is
// not refused by the stretch for its costs.
constexpr std::uint32_t kMaxLanes = 16;
constexpr std::uint32_t kMaxPasses = 64;
constexpr std::uint32_t kMaxMemoryKib = 4194304;
// Argon2 itself requires 8 KiB for each lane.
constexpr std::uint32_t kMinMemoryKibPerLane = 8;

// Argon2id's working memory comes from here and is zeroed before it goes back.
int allocate_zeroed_on_free(std::uint8_t** memory, std::size_t size) {
  *memory = static_cast<std::uint8_t*>(std::malloc(size));
  return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void free_zeroed(std::uint8_t* memory, std::size_t size) {
  core::wipe(memory, size);
  std::free(memory);
}

}  // namespace

bool settings_in_range(const Argon2Settings& s) {
  // The memory floor grows with the lanes: four lanes need 4 * 8 = 32 KiB, so 31 is refused.
  return s.lanes >= 1 && s.lanes <= kMaxLanes && s.passes >= 1 && s.passes <= kMaxPasses &&
         s.memory_kib >= std::uint64_t{kMinMemoryKibPerLane} * s.lanes && s.memory_kib <= kMaxMemoryKib;
}

std::optional<std::uint64_t> LockState::sequence() const {
  if (const auto* valid = get<Valid>()) return valid->lock.sequence;
  if (const auto* newer = get<Newer>()) return newer->sequence;
  return std::nullopt;
}

Expected<Salt, core::IoError> random_salt() {
  Salt salt;
  TRY_VOID(core::random_bytes(salt));
  return salt;
}

Expected<LockKey, core::IoError> stretch_password(std::span<const std::uint8_t> password, const Salt& salt,
                                            const Argon2Settings& settings) {
  if (!settings_in_range(settings))
    return unexpected(core::IoError::invalid_input("the lock's key derivation settings are out of range"));
  // pwdlen below is a 32-bit field; without this test its cast would cut a longer length, and just
  // part of the password would be stretched.
  if (password.size() > ARGON2_MAX_PWD_LENGTH)
    return unexpected(core::IoError::other(std::string("Argon2id: ") + argon2_error_message(ARGON2_PWD_TOO_LONG)));

  core::SecureBytes key(32);
  Salt salt_copy = salt;
  argon2_context context{};
  context.out = key.data();
  context.outlen = static_cast<std::uint32_t>(key.size());
  // Argon2 takes these as writable only for its optional clearing, which is not asked for.
  context.pwd = const_cast<std::uint8_t*>(password.data());
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = salt_copy.data();
  context.saltlen = static_cast<std::uint32_t>(salt_copy.size());
  context.t_cost = settings.passes;
  context.m_cost = settings.memory_kib;
  context.lanes = settings.lanes;
  // The thread count affects speed alone, while the lane count goes into the result.
  context.threads = settings.lanes;
  // The version is hashed into the key but not stored in the lock, so with another value here
  // existing locks would no longer open.
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = allocate_zeroed_on_free;
  context.free_cbk = free_zeroed;
  context.flags = ARGON2_DEFAULT_FLAGS;
  int result = argon2_ctx(&context, Argon2_id);
  if (result != ARGON2_OK) return unexpected(core::IoError::other(std::string("Argon2id: ") + argon2_error_message(result)));
  return LockKey(key.span(), salt, settings);
}

Expected<LockBytes, core::IoError> seal_lock(std::uint64_t sequence, const LockKey& lock_key, const CopyKey& copy_key) {
  // One LockKey may seal several locks, and XChaCha20-Poly1305 must not repeat a nonce under one
  // key, so each call draws its own.
  LockNonce nonce;
  TRY_VOID(core::random_bytes(nonce));

  LockBytes lock{};
  std::copy(std::begin(lock_format::kMagic), std::end(lock_format::kMagic), lock.begin());
  core::write_be<std::uint16_t>(lock.data() + lock_format::kVersionOffset, lock_format::kVersion);
  core::write_be<std::uint64_t>(lock.data() + kSequenceOffset, sequence);
  lock[kKeyDerivationOffset] = kKeyDerivationArgon2id;
  lock[kSealingOffset] = kSealingXChaCha20Poly1305;
  core::write_be<std::uint32_t>(lock.data() + kMemoryOffset, lock_key.settings().memory_kib);
  core::write_be<std::uint32_t>(lock.data() + kPassesOffset, lock_key.settings().passes);
  core::write_be<std::uint32_t>(lock.data() + kLanesOffset, lock_key.settings().lanes);
  std::copy(lock_key.salt().begin(), lock_key.salt().end(), lock.begin() + kSaltOffset);
  std::copy(nonce.begin(), nonce.end(), lock.begin() + kNonceOffset);
  core::write_be<std::uint16_t>(lock.data() + kSealedLengthOffset, kSealedLength);

  // Bytes 0 to 73 must be final by now, because they go into the tag as associated data; a header
  // field changed after this point would keep the lock from opening.
  std::uint8_t* sealed = lock.data() + kSealedKeyOffset;
  // The 32 bytes of ciphertext land at 74 to 105 and the 16-byte tag at 106 to 121, which together
  // make up kSealedLength.
  if (!sodium_ready() ||
      crypto_aead_xchacha20poly1305_ietf_encrypt_detached(sealed, sealed + CopyKey::kSize, nullptr, copy_key.data(),
                                                          CopyKey::kSize, lock.data(), kSealedKeyOffset, nullptr,
                                                          nonce.data(), lock_key.key().data()) != 0)
    return unexpected(core::IoError::other("the copy's key could not be sealed"));

  auto checksum = core::sha256(std::span(lock).first(kChecksumOffset));
  if (!checksum) return unexpected(core::IoError::other(checksum.error().text()));
  std::copy(checksum->begin(), checksum->end(), lock.begin() + kChecksumOffset);
  return lock;
}

LockState parse_lock(std::span<const std::uint8_t> bytes) {
  // The 18 bytes asked for here cover both reads below, the last of which ends at byte 17.
  if (bytes.size() < kVersionedPrefixSize ||
      !std::equal(std::begin(lock_format::kMagic), std::end(lock_format::kMagic), bytes.begin()))
    return {LockState::Damaged{}};
  std::uint16_t version = *core::read_be<std::uint16_t>(bytes, lock_format::kVersionOffset);
  std::uint64_t sequence = *core::read_be<std::uint64_t>(bytes, kSequenceOffset);
  // This goes before the size and checksum tests, since a later format may have another length and
  // layout. A version damaged upwards is therefore reported as Newer too.
  if (version > lock_format::kVersion) return {LockState::Newer{version, sequence}};
  if (version == 0 || bytes.size() != kLockSize) return {LockState::Damaged{}};
  auto checksum = core::sha256(bytes.first(kChecksumOffset));
  if (!checksum) return {LockState::Unreadable{core::IoError::other(checksum.error().text())}};
  if (!std::equal(checksum->begin(), checksum->end(), bytes.begin() + kChecksumOffset)) return {LockState::Damaged{}};
  // A matching checksum shows just that the bytes are unchanged, so the values still need their
  // own tests.
  if (bytes[kKeyDerivationOffset] != kKeyDerivationArgon2id || bytes[kSealingOffset] != kSealingXChaCha20Poly1305 ||
      *core::read_be<std::uint16_t>(bytes, kSealedLengthOffset) != kSealedLength)
    return {LockState::Damaged{}};

  KeptLock lock;
  lock.sequence = sequence;
  lock.settings = {*core::read_be<std::uint32_t>(bytes, kMemoryOffset), *core::read_be<std::uint32_t>(bytes, kPassesOffset),
                   *core::read_be<std::uint32_t>(bytes, kLanesOffset)};
  if (!settings_in_range(lock.settings)) return {LockState::Damaged{}};
  std::copy_n(bytes.begin() + kSaltOffset, kSaltSize, lock.salt.begin());
  std::copy_n(bytes.begin() + kNonceOffset, lock_format::kNonceSize, lock.nonce.begin());
  return {LockState::Valid{lock}};
}

Expected<core::SecureBytes, core::IoError> read_lock_file(const std::filesystem::path& run_folder) {
  auto fd = TRY(core::io_result(core::platform::open_for_reading(run_folder / kLockFileName)));
  core::SecureBytes bytes(kLockSize + 1);
  auto got = TRY(core::io_result(core::platform::read_at(fd.get(), 0, bytes.span())));
  bytes.resize(got);
  return bytes;
}

LockState read_lock(const std::filesystem::path& run_folder) {
  auto bytes = read_lock_file(run_folder);
  if (!bytes) {
    // A missing run folder gives ENOENT as well, so it also counts as Absent.
    if (bytes.error().error_number() == ENOENT) return {LockState::Absent{}};
    return {LockState::Unreadable{bytes.error()}};
  }
  return parse_lock(bytes->span());
}

std::optional<CopyKey> unseal_copy_key(std::span<const std::uint8_t> lock_bytes, const LockKey& lock_key) {
  // The offsets below need the full length. Version, checksum and ids are not looked at here; that
  // is parse_lock's part.
  if (lock_bytes.size() != kLockSize || !sodium_ready()) return std::nullopt;
  core::SecureBytes plain(CopyKey::kSize);
  const std::uint8_t* sealed = lock_bytes.data() + kSealedKeyOffset;
  // The first 74 bytes take part in the check, so a changed header fails just as a wrong password
  // does, and the result does not tell which it was.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, sealed, CopyKey::kSize,
                                                          sealed + CopyKey::kSize, lock_bytes.data(), kSealedKeyOffset,
                                                          lock_bytes.data() + kNonceOffset, lock_key.key().data()) != 0)
    return std::nullopt;
  return CopyKey(std::span<const std::uint8_t, CopyKey::kSize>(plain.data(), CopyKey::kSize));
}

}  // namespace tarnik::kept
