/*
 * Stateless helpers that turn values into PDF tokens; the hexadecimal digits go onto the caller's
 * buffer without angle brackets, which the caller must write.
 */
#include "engine/transcript/pdf/syntax.hpp"

#include <unicode/utf16.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <iterator>

#include "engine/core/utf8.hpp"

namespace tarnik::transcript::pdf_syntax {

std::string number(double value, int decimals) {
  if (!std::isfinite(value)) return "0";
  std::string text = fmt::format("{:.{}f}", value, decimals);
  // With zero decimals there is no point, and stripping would turn "100" into "1".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  // -0.0001 at three places rounds to "-0.000", stripped to "-0".
  if (text == "-0") text = "0";
  return text;
}

void append_utf16be_hex(std::string& out, std::string_view text) {
  auto unit = [&](unsigned u) { fmt::format_to(std::back_inserter(out), "{:04X}", u); };
  for (const core::CodePoint& point : core::code_points(text)) {
    const auto c = static_cast<UChar32>(point.value);
    // Beyond four digits a surrogate pair is needed: U+1F469 gives D83DDC69.
    if (c > 0xFFFF) {
      unit(static_cast<unsigned>(U16_LEAD(c)));
      unit(static_cast<unsigned>(U16_TRAIL(c)));
    } else {
      unit(static_cast<unsigned>(c));
    }
  }
}

Object name(std::string_view text) { return Object::newName("/" + std::string(text)); }

}  // namespace tarnik::transcript::pdf_syntax
