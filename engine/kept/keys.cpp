#include "engine/kept/keys.hpp"

#include "engine/core/random.hpp"

namespace tarnik::kept {

Expected<void, core::IoError> fill_random(std::span<std::uint8_t> out) {
  auto drawn = core::random_bytes(out);
  if (!drawn) return unexpected(core::IoError::no_random_numbers(drawn.error().error_number));
  return {};
}

Expected<CopyKey, core::IoError> CopyKey::random() {
  core::SecureBytes bytes(kSize);
  TRY_VOID(fill_random(bytes.span()));
  return CopyKey(std::span<const std::uint8_t, kSize>(bytes.data(), kSize));
}

}  // namespace tarnik::kept
