#include "engine/core/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace tarnik::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr std::uint64_t kEachByte = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether any of the eight bytes of `word` is below 0x20, '"' or '\\'. Each test is exact for the word
// as a whole (a borrow only ever marks bytes above one that already matched), whatever the order of
// the bytes in it.
bool word_needs_escape(std::uint64_t word) {
  auto has_zero = [](std::uint64_t v) { return (v - kEachByte) & ~v & kHighBits; };
  const std::uint64_t below_space = (word - kEachByte * 0x20) & ~word & kHighBits;
  return (below_space | has_zero(word ^ (kEachByte * '"')) | has_zero(word ^ (kEachByte * '\\'))) != 0;
}

// The length of the start of `value` that is written as it is. Eight bytes are tried at a time: a
// shorter text as one word filled out with plain bytes, the last part of a longer one as the word that
// ends it (overlapping the one before); the word that holds the first byte to escape is then looked
// through byte by byte.
[[gnu::always_inline]] inline std::size_t plain_length(std::string_view value) {
  const char* p = value.data();
  const std::size_t n = value.size();
  std::uint64_t word;
  if (n == 0) return 0;
  if (n < 8) {
    word = kEachByte * 'a';
    std::memcpy(&word, p, n);
    if (!word_needs_escape(word)) return n;
  } else {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::memcpy(&word, p + i, 8);
      if (word_needs_escape(word)) break;
    }
    if (i == n) return n;
    if (i + 8 > n) {
      std::memcpy(&word, p + n - 8, 8);
      if (!word_needs_escape(word)) return n;
      i = n - 8;  // the bytes before were plain already; looking at them again finds nothing
    }
    p += i;
    for (std::size_t j = 0;; ++j)
      if (needs_escape(static_cast<unsigned char>(p[j]))) return i + j;
  }
  for (std::size_t i = 0;; ++i)
    if (needs_escape(static_cast<unsigned char>(p[i]))) return i;
}

// Whether `c` (one of those plain_length stops at) has a two-byte escape rather than \u00XX.
bool has_short_escape(unsigned char c) {
  return c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
}

// Writes the escape of `c` at `p`: at most six bytes.
char* write_escape(char* p, unsigned char c) {
  *p++ = '\\';
  switch (c) {
    case '"': *p++ = '"'; break;
    case '\\': *p++ = '\\'; break;
    case '\b': *p++ = 'b'; break;
    case '\f': *p++ = 'f'; break;
    case '\n': *p++ = 'n'; break;
    case '\r': *p++ = 'r'; break;
    case '\t': *p++ = 't'; break;
    default:
      for (char d : {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}) *p++ = d;
  }
  return p;
}

}  // namespace

void JsonWriter::grow(std::size_t n) {
  const std::size_t size = std::max({out_.size() * 2, length_ + n, std::size_t{64}});
  // The new bytes are left as they are: each is written before the text counts it.
  out_.resize_and_overwrite(size, [](char*, std::size_t all) { return all; });
}

void JsonWriter::reserve(std::size_t bytes) {
  if (bytes > out_.size()) grow(bytes - length_);
}

std::string JsonWriter::take() {
  out_.resize(length_);
  std::string text = std::move(out_);
  out_.clear();
  length_ = 0;
  first_ = true;
  after_key_ = false;
  depth_ = 0;
  return text;
}

void JsonWriter::put(std::string_view literal) {
  char* p = line_break(room(literal.size() + line_break_room()));
  std::memcpy(p, literal.data(), literal.size());
  set_end(p + literal.size());
}

void JsonWriter::put_text(std::string_view value) {
  std::size_t plain = plain_length(value);
  // Room for what comes before it, the quotes, the plain run and one escape.
  char* p = line_break(room(plain + 8 + line_break_room()));
  *p++ = '"';
  for (;;) {
    if (plain > 0) std::memcpy(p, value.data(), plain);  // an empty view may have no bytes at all
    p += plain;
    if (plain == value.size()) break;
    p = write_escape(p, static_cast<unsigned char>(value[plain]));
    value.remove_prefix(plain + 1);
    set_end(p);
    plain = plain_length(value);
    p = room(plain + 7);
  }
  *p++ = '"';
  set_end(p);
}

void JsonWriter::close(char bracket) {
  --depth_;
  char* p = room(line_break_room() + 1);
  // Indented, a closing bracket after members or elements goes on a line of its own.
  if (indent_ != 0 && !first_) {
    *p++ = '\n';
    const std::size_t spaces = static_cast<std::size_t>(depth_) * indent_;
    std::memset(p, ' ', spaces);
    p += spaces;
  }
  *p++ = bracket;
  set_end(p);
  first_ = false;
}

JsonWriter& JsonWriter::begin_object() {
  put("{");
  first_ = true;
  ++depth_;
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  close('}');
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  put("[");
  first_ = true;
  ++depth_;
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  close(']');
  return *this;
}
JsonWriter& JsonWriter::text(std::string_view value) {
  put_text(value);
  return *this;
}
JsonWriter& JsonWriter::boolean(bool value) {
  using namespace std::string_view_literals;
  put(value ? "true"sv : "false"sv);
  return *this;
}
JsonWriter& JsonWriter::number(std::uint64_t value) {
  constexpr std::size_t kMost = std::numeric_limits<std::uint64_t>::digits10 + 1;
  char* p = line_break(room(kMost + line_break_room()));
  set_end(std::to_chars(p, p + kMost, value).ptr);
  return *this;
}
JsonWriter& JsonWriter::signed_number(std::int64_t value) {
  constexpr std::size_t kMost = std::numeric_limits<std::int64_t>::digits10 + 2;  // with the sign
  char* p = line_break(room(kMost + line_break_room()));
  set_end(std::to_chars(p, p + kMost, value).ptr);
  return *this;
}
JsonWriter& JsonWriter::fraction(double value) {
  // The JSON library's shortest round-trip form, which keeps ".0" on whole values.
  if (std::isfinite(value)) put(nlohmann::json(value).dump());
  else put("null");
  return *this;
}
JsonWriter& JsonWriter::null() {
  put(std::string_view("null", 4));
  return *this;
}
JsonWriter& JsonWriter::optional_text(JsonKey name, const std::optional<std::string>& value) {
  if (value) key(name).text(*value);
  return *this;
}
JsonWriter& JsonWriter::optional_boolean(JsonKey name, const std::optional<bool>& value) {
  if (value) key(name).boolean(*value);
  return *this;
}
JsonWriter& JsonWriter::optional_number(JsonKey name, const std::optional<std::uint64_t>& value) {
  if (value) key(name).number(*value);
  return *this;
}

std::size_t json_text_size(std::string_view value) {
  std::size_t size = 2;
  for (std::size_t plain = plain_length(value);; plain = plain_length(value)) {
    size += plain;
    if (plain == value.size()) return size;
    size += has_short_escape(static_cast<unsigned char>(value[plain])) ? 2 : 6;
    value.remove_prefix(plain + 1);
  }
}

}  // namespace tarnik::core
