/*
 * Decodes UTF-8 one code point at a time and builds the validity check, the UTF-16 length and the
 * conversions from UTF-8 on that single walk. The iterator calls read_at for each step, which
 * records value, validity, offset and size for the loops to use. Encoding runs the other way
 * through append_utf8, shared by the UTF-16 conversion and the lossy copy.
 */
#include "engine/core/utf8.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <ranges>

namespace tarnik::core {

static_assert(std::ranges::input_range<CodePoints>);

// ICU's decoding macro: strict (no overlong forms, surrogates or values past U+10FFFF), and an
// ill-formed sequence is cut where it stops being a possible start of a character.
void CodePoints::iterator::read_at(std::size_t offset) {
  current_.offset = offset;
  if (offset >= text_.size()) {
    // Size 0 is the end mark the iterator compares with its sentinel; a real read covers at least
    // one byte.
    current_.size = 0;
    return;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text_.data());
  std::size_t next = offset;
  UChar32 c;
  U8_NEXT(bytes, next, text_.size(), c);
  // U8_NEXT sets c negative for an ill-formed sequence but still moves next past it, so the walk
  // always advances.
  current_.valid = c >= 0;
  current_.value = c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
  current_.size = next - offset;
}

// Precondition: c is at most U+10FFFF and no surrogate, as nothing is checked here. U+00E9 takes
// the second branch and becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  for (const CodePoint& c : code_points(text))
    if (!c.valid) return false;
  return true;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (const CodePoint& c : code_points(text)) units += c.value > 0xFFFF ? 2 : 1;
  return units;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for any text: no code point needs more UTF-16 units than it has UTF-8 bytes.
  out.reserve(text.size());
  for (const CodePoint& c : code_points(text)) {
    if (!c.valid) return std::nullopt;
    if (c.value < 0x10000) {
      out.push_back(static_cast<char16_t>(c.value));
    } else {
      // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
      // DE00.
      const char32_t above = c.value - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | above >> 10));
      out.push_back(static_cast<char16_t>(0xDC00 | (above & 0x3FF)));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  // The worst case is three bytes for one unit; a surrogate pair needs only four for two.
  out.reserve(units.size() * 3);
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  // Plain ASCII, the common case, is its own UTF-8.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (const CodePoint& c : code_points(bytes)) {
    if (c.valid) {
      out.append(bytes.substr(c.offset, c.size));
    } else {
      // One U+FFFD for each byte, not each sequence: a cut-short E2 82 becomes two here, while
      // utf16_length counts it as one.
      for (std::size_t i = 0; i < c.size; ++i) append_utf8(out, 0xFFFD);
    }
  }
  return out;
}

}  // namespace tarnik::core
