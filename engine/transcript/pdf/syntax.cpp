#include "engine/transcript/pdf/syntax.hpp"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <iterator>

namespace tarnik::transcript::pdf_syntax {

std::string number(double value, int decimals) {
  if (!std::isfinite(value)) return "0";
  std::string text = fmt::format("{:.{}f}", value, decimals);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  if (text == "-0") text = "0";
  return text;
}

void append_utf16be_hex(std::string& out, std::string_view text) {
  std::int64_t i = 0;
  const auto length = static_cast<std::int64_t>(text.size());
  auto unit = [&](unsigned u) { fmt::format_to(std::back_inserter(out), "{:04X}", u); };
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0) c = 0xFFFD;
    if (c > 0xFFFF) {
      unit(static_cast<unsigned>(U16_LEAD(c)));
      unit(static_cast<unsigned>(U16_TRAIL(c)));
    } else {
      unit(static_cast<unsigned>(c));
    }
  }
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::int64_t i = 0;
  const auto length = static_cast<std::int64_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    units += c > 0xFFFF ? 2 : 1;
  }
  return units;
}

Object name(std::string_view text) { return Object::newName("/" + std::string(text)); }

}  // namespace tarnik::transcript::pdf_syntax
