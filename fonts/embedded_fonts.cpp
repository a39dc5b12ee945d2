/*
 * Gives access by index to font bytes linked into the program, pairing each font's start and end
 * labels in a table that the lookup reads without copying.
 */
#include "fonts/embedded_fonts.hpp"

#include <array>

// Start and end labels of each font's bytes, defined by the generated embedded_fonts.s.
#define TARNIK_FONT_LABELS(n) \
  extern "C" const std::uint8_t tarnik_font_##n##_begin[]; \
  extern "C" const std::uint8_t tarnik_font_##n##_end[];
// The numbers must run from 0 to kEmbeddedFontCount - 1 and match the labels in the assembled
// file.
TARNIK_FONT_LABELS(0)
TARNIK_FONT_LABELS(1)
TARNIK_FONT_LABELS(2)
TARNIK_FONT_LABELS(3)
TARNIK_FONT_LABELS(4)
TARNIK_FONT_LABELS(5)
TARNIK_FONT_LABELS(6)
TARNIK_FONT_LABELS(7)
TARNIK_FONT_LABELS(8)
TARNIK_FONT_LABELS(9)
TARNIK_FONT_LABELS(10)
#undef TARNIK_FONT_LABELS

namespace tarnik::fonts {
namespace {

struct Range {
  const std::uint8_t* begin;
  const std::uint8_t* end;
};

#define TARNIK_FONT_RANGE(n) Range{tarnik_font_##n##_begin, tarnik_font_##n##_end}
// Position here is the public font index. A missing entry would still compile and leave a null,
// empty range.
const std::array<Range, kEmbeddedFontCount> kFonts = {
    TARNIK_FONT_RANGE(0), TARNIK_FONT_RANGE(1), TARNIK_FONT_RANGE(2), TARNIK_FONT_RANGE(3),
    TARNIK_FONT_RANGE(4), TARNIK_FONT_RANGE(5), TARNIK_FONT_RANGE(6), TARNIK_FONT_RANGE(7),
    TARNIK_FONT_RANGE(8), TARNIK_FONT_RANGE(9), TARNIK_FONT_RANGE(10),
};
#undef TARNIK_FONT_RANGE

}  // namespace

// An index of 11 or more gives an empty span.
std::span<const std::uint8_t> embedded_font(std::size_t index) {
  if (index >= kFonts.size()) return {};
  return {kFonts[index].begin, kFonts[index].end};
}

}  // namespace tarnik::fonts
