// Input: a flags byte, then lock bytes. Flag 1 writes a correct checksum over the first 122 bytes
// first, so the checks behind it are reached. A lock found valid must have settings in range; when
// they are cheap it is stretched with the seeds' password "pw" and unsealed; a key that unseals can
// only be the one make_seeds.py sealed (bytes 0 to 31).
#include <cstdlib>
#include <vector>

#include "engine/core/encoding.hpp"
#include "engine/core/hash.hpp"
#include "engine/kept/lock.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnik;
  using namespace tarnik::kept;
  if (size == 0) return 0;
  std::vector<std::uint8_t> lock(data + 1, data + size);
  if ((data[0] & 1) != 0 && lock.size() >= lock_format::kLockSize) {
    auto sum = core::sha256(std::span(lock).first(lock_format::kChecksumOffset));
    if (!sum) return 0;
    std::copy(sum->begin(), sum->end(), lock.begin() + lock_format::kChecksumOffset);
  }
  LockState state = parse_lock(lock);
  const auto* valid = state.get<LockState::Valid>();
  if (valid == nullptr) return 0;
  if (!settings_in_range(valid->lock.settings) || lock.size() != lock_format::kLockSize) std::abort();
  const auto& s = valid->lock.settings;
  if (s.memory_kib <= 256 && s.passes <= 2) {
    auto key = stretch_password(core::as_bytes("pw"), valid->lock.salt, s);
    if (!key) std::abort();
    if (auto copy_key = unseal_copy_key(lock, *key))
      for (std::size_t i = 0; i < CopyKey::kSize; ++i)
        if (copy_key->data()[i] != i) std::abort();
  }
  return 0;
}
