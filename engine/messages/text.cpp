#include "engine/messages/text.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "engine/core/utf8.hpp"

namespace tarnik::messages {
namespace {

// The text with each ill-formed sequence as one U+FFFD.
std::string well_formed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const core::CodePoint& c : core::code_points(text)) {
    if (c.valid) out.append(text.substr(c.offset, c.size));
    else core::append_utf8(out, c.value);
  }
  return out;
}

bool is_space(const core::CodePoint& c) { return c.valid && is_unicode_space(c.value); }

}  // namespace

bool is_unicode_space(char32_t c) {
  // Below 0x80 the property holds tab to carriage return and space alone.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_invisible_format(char32_t c) {
  switch (c) {
    // Bidirectional embeddings, overrides and isolates: they change the order text displays in.
    case U'\u202A': case U'\u202B': case U'\u202C': case U'\u202D': case U'\u202E':
    case U'\u2066': case U'\u2067': case U'\u2068': case U'\u2069':
    // The direction marks, the zero-width space, the word joiner and the byte order mark.
    case U'\u061C': case U'\u200B': case U'\u200E': case U'\u200F': case U'\u2060': case U'\uFEFF':
      return true;
    default:
      return false;
  }
}

bool has_visible_character(std::string_view text) {
  for (const core::CodePoint& c : core::code_points(text)) {
    if (!is_control(c.value) && !is_unicode_space(c.value) && !is_invisible_format(c.value)) return true;
  }
  return false;
}

std::string trim_space(std::string_view text) {
  std::size_t begin = text.size(), end = 0;
  for (const core::CodePoint& c : core::code_points(text)) {
    if (is_space(c)) continue;
    if (begin == text.size()) begin = c.offset;
    end = c.offset + c.size;
  }
  return begin < end ? well_formed(text.substr(begin, end - begin)) : std::string();
}

std::string trim_space_end(std::string_view text) {
  std::size_t end = 0;
  for (const core::CodePoint& c : core::code_points(text))
    if (!is_space(c)) end = c.offset + c.size;
  return well_formed(text.substr(0, end));
}

std::string lowercase(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace tarnik::messages
