/*
 * Draws a CopyKey from core::random_bytes and passes on any failure instead of building a key.
 */
#include "engine/kept/keys.hpp"

#include "engine/core/random.hpp"

namespace tarnik::kept {

Expected<CopyKey, core::IoError> CopyKey::random() {
  core::SecureBytes bytes(kSize);
  TRY_VOID(core::random_bytes(bytes.span()));
  return CopyKey(std::span<const std::uint8_t, kSize>(bytes.data(), kSize));
}

}  // namespace tarnik::kept
