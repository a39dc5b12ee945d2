#include "engine/core/utf8.hpp"

#include <gtest/gtest.h>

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
  for (auto [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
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

}  // namespace
}  // namespace tarnik::core
