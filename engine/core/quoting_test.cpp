/*
 * Checks quoted_text against a table of inputs and their exact quoted forms, from empty text to
 * bytes that are not UTF-8.
 */
#include "engine/core/quoting.hpp"

#include <gtest/gtest.h>

namespace tarnik::core {
namespace {

TEST(Quoted, EscapesQuotesBackslashesAndControlCharacters) {
  // The control character case passes its length, 5, because a string built from the bare literal
  // would end at the leading zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"device socket io failed", R"("device socket io failed")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\u{0}\u{1}\u{1b}\u{1f}\u{7f}")"},
      {"\xC2\x80\xC2\x9F\xC2\xA0", "\"\\u{80}\\u{9f}\xC2\xA0\""},  // C1 controls; a no-break space stays
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xFF\xC2", "\"\xFF\xC2\""},  // not UTF-8: passed through
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quoted_text(text), expected);
}

}  // namespace
}  // namespace tarnik::core
