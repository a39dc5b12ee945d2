#include "engine/core/utf8.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace tarnik::core {
namespace {

TEST(Utf8, Validity) {
  const std::pair<std::string_view, bool> cases[] = {
      {"plain", true},          {"\xC3\xA9", true},        {"\xF0\x9F\x98\x80", true},
      {"\xC0\x80", false},      // overlong NUL
      {"\xED\xA0\x80", false},  // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},      // cut short
      {"\x80", false},
  };
  for (auto [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << ::testing::PrintToString(text);
}

TEST(Utf8, Utf16RoundTripAndLoneSurrogates) {
  std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  auto units = utf8_to_utf16(text);
  ASSERT_TRUE(units);
  EXPECT_EQ(*units, (std::u16string{u'a', 0xE9, 0x4E2D, 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16_to_utf8(*units), text);
  EXPECT_EQ(utf16_to_utf8(std::u16string{0xD83D, u'x', 0xDE00}), "\xEF\xBF\xBDx\xEF\xBF\xBD");
  EXPECT_FALSE(utf8_to_utf16("\xFF"));
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

// Each code point as "U+XXXX/size", an ill-formed sequence as "bad/size".
std::vector<std::string> read_points(std::string_view text) {
  std::vector<std::string> out;
  std::size_t expected_offset = 0;
  for (const CodePoint& c : code_points(text)) {
    EXPECT_EQ(c.offset, expected_offset);
    expected_offset += c.size;
    out.push_back(c.valid ? fmt::format("U+{:04X}/{}", static_cast<std::uint32_t>(c.value), c.size)
                          : fmt::format("bad/{}", c.size));
    if (!c.valid) {
      EXPECT_EQ(c.value, U'\uFFFD');
    }
  }
  EXPECT_EQ(expected_offset, text.size());
  return out;
}

TEST(Utf8, CodePointsCutAnIllFormedSequenceWhereItStopsBeingPossible) {
  using Points = std::vector<std::string>;
  const std::pair<std::string_view, Points> cases[] = {
      {"", {}},
      {"a\xC3\xA9", {"U+0061/1", "U+00E9/2"}},
      {"\xF0\x9F\x98\x80", {"U+1F600/4"}},
      {"\xE2\x82" "A", {"bad/2", "U+0041/1"}},      // cut short by a character
      {"\xE2\x82", {"bad/2"}},                      // cut short by the end
      {"\xF0\x9F\x98" "x", {"bad/3", "U+0078/1"}},
      {"\xC0\x80", {"bad/1", "bad/1"}},             // overlong: C0 never starts a character
      {"\xE0\x80\x80", {"bad/1", "bad/1", "bad/1"}},  // overlong three-byte form
      {"\xED\xA0\x80", {"bad/1", "bad/1", "bad/1"}},  // a surrogate
      {"\xF4\x90\x80\x80", {"bad/1", "bad/1", "bad/1", "bad/1"}},  // past U+10FFFF
      {"\x80\xBF", {"bad/1", "bad/1"}},
      {"\xFF" "b", {"bad/1", "U+0062/1"}},
  };
  for (const auto& [text, points] : cases) EXPECT_EQ(read_points(text), points) << ::testing::PrintToString(text);
}

TEST(Utf8, Utf16LengthAndLossyText) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("a\xC3\xA9\xE4\xB8\xAD"), 3u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);            // a surrogate pair
  EXPECT_EQ(utf16_length("\xE2\x82" "A\xFF"), 3u);             // each ill-formed sequence is one U+FFFD
  // Lossy text replaces every byte of an ill-formed sequence.
  EXPECT_EQ(utf8_lossy("\xE2\x82" "A"), "\xEF\xBF\xBD\xEF\xBF\xBD" "A");
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
}

}  // namespace
}  // namespace tarnik::core
