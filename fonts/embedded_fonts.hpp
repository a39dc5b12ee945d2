// The fonts built into the program for the PDF transcript. The build takes them from the installed
// font packages and the npm lockfile's emoji font and assembles their bytes into the program's
// read-only data; nothing is copied or loaded at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnik::fonts {

inline constexpr std::size_t kEmbeddedFontCount = 11;

// The bytes of font `index` (below kEmbeddedFontCount), in this order: Noto Sans Regular, Noto Sans
// Bold, Noto Emoji, Noto Naskh Arabic, Noto Sans Hebrew, Devanagari, Gurmukhi, Bengali, Gujarati,
// Tamil, Noto Sans CJK SC. Each is a single OpenType font. The bytes live as long as the process.
std::span<const std::uint8_t> embedded_font(std::size_t index);

}  // namespace tarnik::fonts
