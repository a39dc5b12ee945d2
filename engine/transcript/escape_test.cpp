/*
 * Checks escaping by fixed examples and by random lines: the text must be as expected, the change
 * flag must agree with it, and undo_escapes must give the typed line back. Names and excerpts are
 * checked through their own functions, which build on apply_escapes but escape in fewer or other
 * places. The last test calls from eight threads, which share one static set of compiled patterns.
 */
#include "engine/transcript/escape.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace tarnik::transcript {
namespace {

TEST(Escape, ApplyEscapesCases) {
  const std::string dashes(52, '-');
  // A lone date inside a line stays as it is, but two dates count as a header. A backslash already
  // after the day gains another even without a header, so that undoing, which drops one, leaves
  // the typed one.
  const std::pair<std::string, std::string> cases[] = {
      {"5 Jan 2024 at 10:15 to Sam", "5\\ Jan 2024 at 10:15 to Sam"},
      {"5 Jan lunch", "\\5 Jan lunch"},
      {"see you on 12 Mar 2024", "see you on 12 Mar 2024"},
      {"from 1 jan 2024 to 2 feb 2024", "from 1\\ jan 2024 to 2\\ feb 2024"},
      {"12\\ Jan 2024", "12\\\\ Jan 2024"},
      {"[Loved it]", "\\[Loved it]"},
      {"\\already", "\\\\already"},
      {"2024-01-05 lunch", "\\2024-01-05 lunch"},
      {"0741", "\\0741"},
      {"14:30", "\\14:30"},
      {"   [x]", "\\   [x]"},
      {dashes, "\\" + dashes},
      {"\u200f[x", "\\\u200f[x"},
      {"20240101\\-20240102-Text iMessage Log", "20240101\\\\-20240102-Text iMessage Log"},
      {"abcdef0123456789abcdef0123.jpeg (image)", "\\abcdef0123456789abcdef0123.jpeg (image)"},
      {"abcdefabcdefabcdefabcdefab.heic (image)", "\\abcdefabcdefabcdefabcdefab.heic (image)"},  // no digit
      {"123-4.jpg (attachment)", "\\123-4.jpg (attachment)"},
      {"", ""},
      {"plain words", "plain words"},
      {"\u0665 Jan 2024 at 9:00 from X", "\u0665\\ Jan 2024 at 9:00 from X"},  // any Unicode digit
  };
  for (const auto& [in, out] : cases) {
    EscapeResult r = apply_escapes(in);
    EXPECT_EQ(r.text, out) << in;
    EXPECT_EQ(r.changed, in != out) << in;
    // Undoing is not told whether anything changed, so a typed leading backslash must itself have
    // been escaped.
    EXPECT_EQ(undo_escapes(r.text), in) << in;
  }
}

TEST(Escape, NamesAndExcerpts) {
  EXPECT_EQ(escape_line("2024 Trip"), "2024 Trip");
  EXPECT_EQ(escape_line("12 Jan 2024 party"), "\\12 Jan 2024 party");
  EXPECT_EQ(escape_line("[Work]"), "[Work]");
  EXPECT_EQ(escape_line("2024-01-05 Team"), "\\2024-01-05 Team");
  // No line start matches here; escape_name_line adds the backslash for the leading digit.
  EXPECT_EQ(escape_name_line("07700 900123's messages"), "\\07700 900123's messages");
  EXPECT_EQ(escape_name_line("Sam's messages"), "Sam's messages");
  EXPECT_EQ(quote_excerpt(std::string(150, 'a')), std::string(100, 'a') + "\u2026");
  // A blank counts only once another character follows, so trailing ones bring no ellipsis.
  EXPECT_EQ(quote_excerpt(std::string(100, 'a') + "  "), std::string(100, 'a'));
  EXPECT_EQ(quote_excerpt("a\nb   c"), "a b c");
  // An "x" put in front during escaping keeps line-start rules from matching; only the date is
  // escaped.
  EXPECT_EQ(quote_excerpt("12 Jan 2024 at 10:00 from Al"), "12\\ Jan 2024 at 10:00 from Al");
  EXPECT_EQ(quote_excerpt("  [x]  "), "[x]");
}

// Undoing the escapes of any escaped line gives the line back.
TEST(Escape, UndoReversesEveryEscape) {
  const std::vector<std::string> atoms = {"5", "12", " ", "Jan", "jan", "2024", "\\", "at", "10:15", "to", "from",
                                          "[", "-", "x", "20240101", "-20240102-Text iMessage Log", "\u200f", "\u00a0",
                                          "\u0665", ":", "/", ".", "Sam", "(image)"};
  // The fixed seed makes a failing line come up again on the next run.
  std::mt19937 rng(20261216);
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    // 0 to 11 pieces, so the empty line is tried too.
    int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) line += atoms[rng() % atoms.size()];
    EscapeResult r = apply_escapes(line);
    ASSERT_EQ(undo_escapes(r.text), line) << line;
    ASSERT_EQ(r.changed, r.text != line) << line;
  }
}

TEST(Escape, PatternsBuiltOnceUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  // Each thread writes only its own, already allocated element, so no lock is needed.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { results[i] = apply_escapes("5 Jan 2024 at 10:15 to Sam").text; });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "5\\ Jan 2024 at 10:15 to Sam");
}

}  // namespace
}  // namespace tarnik::transcript
