// JSON written straight into one string, with no tree of values built first: the page's compact
// messages and the export manifest's indented record.
//
// Texts are escaped as JSON requires and nothing else is: '"' and '\' after a backslash, backspace,
// tab, line feed, form feed and carriage return as \b \t \n \f \r, every other byte below 0x20 as
// \u00XX in lowercase hexadecimal; every other byte, UTF-8 or not, is written as it is. Compact JSON
// has no spaces and no line breaks, which is Python's json.dumps with separators (",", ":") and
// ensure_ascii off. Indented JSON puts each member and each element on a line of its own, `indent`
// spaces deeper than its object or array, with ": " after each key, and writes an empty object or
// array as {} or []: Python's json.dumps with indent and ensure_ascii off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tarnik::core {

// A member's name: a literal of this program's own, checked as it is compiled to need no escaping,
// so that it is written as it is.
class JsonKey {
 public:
  template <std::size_t N>
  consteval JsonKey(const char (&name)[N]) : name_(name, N - 1) {
    for (char c : name_)
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') throw "a key that needs escaping";
  }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

class JsonWriter {
 public:
  // Compact JSON.
  JsonWriter() = default;
  // Indented JSON, `indent` spaces a level.
  explicit JsonWriter(unsigned indent) : indent_(indent) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The next member's key; its value follows.
  JsonWriter& key(JsonKey name) {
    const std::string_view text = name.name();
    char* p = line_break(room(text.size() + 4 + line_break_room()));
    *p++ = '"';
    std::memcpy(p, text.data(), text.size());
    p += text.size();
    *p++ = '"';
    *p++ = ':';
    if (indent_ != 0) {
      *p++ = ' ';
      after_key_ = true;
    }
    set_end(p);
    first_ = true;  // the value that follows takes no comma
    return *this;
  }
  JsonWriter& text(std::string_view value);
  JsonWriter& boolean(bool value);
  JsonWriter& number(std::uint64_t value);
  JsonWriter& signed_number(std::int64_t value);
  // A number with a fraction part in the shortest form that reads back the same (0.0, 37.5, 100.0);
  // null when it is not finite.
  JsonWriter& fraction(double value);
  JsonWriter& null();

  // Members left out when absent.
  JsonWriter& optional_text(JsonKey name, const std::optional<std::string>& value);
  JsonWriter& optional_boolean(JsonKey name, const std::optional<bool>& value);
  JsonWriter& optional_number(JsonKey name, const std::optional<std::uint64_t>& value);

  // Room for `bytes` of text in all, so that a long text is not moved as it grows.
  void reserve(std::size_t bytes);
  // The text written; the writer starts again empty.
  std::string take();

 private:
  // At least `n` bytes of room after the text written so far, and where they start; written bytes
  // count once `length_` is moved past them.
  char* room(std::size_t n) {
    if (out_.size() - length_ < n) grow(n);
    return out_.data() + length_;
  }
  void grow(std::size_t n);
  void set_end(const char* end) { length_ = static_cast<std::size_t>(end - out_.data()); }
  // The most that line_break writes.
  std::size_t line_break_room() const { return 2 + static_cast<std::size_t>(depth_) * indent_; }
  // Writes at `p` what comes before a member or an element: the comma when one is due and, in
  // indented JSON, the line break and indentation (none before a member's value or at the top
  // level). Returns where the member or element starts.
  char* line_break(char* p) {
    if (!first_) *p++ = ',';
    first_ = false;
    if (indent_ == 0) return p;
    if (after_key_ || depth_ == 0) {
      after_key_ = false;
      return p;
    }
    *p++ = '\n';
    const std::size_t spaces = static_cast<std::size_t>(depth_) * indent_;
    std::memset(p, ' ', spaces);
    return p + spaces;
  }
  // The value `literal` (a few bytes) with what comes before it.
  void put(std::string_view literal);
  void put_text(std::string_view value);
  void close(char bracket);

  std::string out_;         // its size is the room it has; the first length_ bytes are the text
  std::size_t length_ = 0;
  bool first_ = true;       // no comma due: nothing written yet at this level, or a key just written
  bool after_key_ = false;  // indented JSON: a key was just written, its value goes on its line
  unsigned indent_ = 0;
  unsigned depth_ = 0;      // the objects and arrays open
};

// The bytes `value` takes as a JSON string, quotes and escapes included.
std::size_t json_text_size(std::string_view value);

}  // namespace tarnik::core
