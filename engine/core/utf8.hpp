// UTF-8 checks and UTF-8 <-> UTF-16 conversion for formats that carry UTF-16 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik::core {

bool is_valid_utf8(std::string_view text);

// UTF-16 code units of valid UTF-8 text; nothing when the text is not valid UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// UTF-8 of UTF-16 code units; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

}  // namespace tarnik::core
