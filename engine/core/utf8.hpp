// UTF-8 text: walking its code points, checking it, and converting it to and from UTF-16 for
// formats that carry UTF-16 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace tarnik::core {

// One code point of UTF-8 text as it was read. An ill-formed sequence reads as U+FFFD with `valid`
// false and covers the longest start of a sequence that could have been well formed, at least one
// byte, so reading goes on at the next byte that might begin a character.
struct CodePoint {
  char32_t value = 0;
  bool valid = true;
  std::size_t offset = 0;  // of its first byte in the text
  std::size_t size = 0;    // its bytes, 1 to 4
};

// The code points of a text from front to back: `for (const CodePoint& c : code_points(text))`.
// The text must outlive the walk.
class CodePoints {
 public:
  class iterator {
   public:
    using value_type = CodePoint;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    iterator(std::string_view text, std::size_t offset) : text_(text) { read_at(offset); }
    const CodePoint& operator*() const { return current_; }
    const CodePoint* operator->() const { return &current_; }
    iterator& operator++() {
      read_at(current_.offset + current_.size);
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(std::default_sentinel_t) const { return current_.size == 0; }

   private:
    void read_at(std::size_t offset);

    std::string_view text_;
    CodePoint current_;
  };

  explicit CodePoints(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_, 0); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
};

inline CodePoints code_points(std::string_view text) { return CodePoints(text); }

bool is_valid_utf8(std::string_view text);

// UTF-16 code units of the text: two for a code point above U+FFFF, one for every other, an
// ill-formed sequence counting as its U+FFFD.
std::size_t utf16_length(std::string_view text);

// UTF-16 code units of valid UTF-8 text; nothing when the text is not valid UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// UTF-8 of UTF-16 code units; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

// The text with every byte of an ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

}  // namespace tarnik::core
