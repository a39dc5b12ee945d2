#include "engine/kept/keys.hpp"

#include "engine/core/random.hpp"

namespace tarnik::kept {

Expected<void, core::IoError> fill_random(std::span<std::uint8_t> out) { return core::random_bytes(out); }

Expected<CopyKey, core::IoError> CopyKey::random() {
  core::SecureBytes bytes(kSize);
  TRY_VOID(fill_random(bytes.span()));
  return CopyKey(std::span<const std::uint8_t, kSize>(bytes.data(), kSize));
}

}  // namespace tarnik::kept
