// Lowercase hexadecimal and standard base64 (RFC 4648, with padding).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik::core {

std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts upper- and lowercase digits; nothing else, and an even count.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Skips ASCII white space anywhere (property-list data spans lines); padding is optional but must
// be correct when present. Anything else, or a lone trailing character, is refused.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tarnik::core
