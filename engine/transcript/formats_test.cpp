/*
 * Pins down the strings produced by the formatting functions. Times are compared with the output
 * of the system's `date` command, so the expected values come from a separate implementation and
 * need a `date` that accepts -d @seconds and %:z. Counts, lists and splits are compared with
 * literals chosen at the edges: zero, one, the largest 64-bit value, empty input and breaks that
 * touch each other.
 */
#include "engine/transcript/formats.hpp"

#include <gtest/gtest.h>

#include "tests/support/command.hpp"
#include "tests/support/message_stores.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

using messages::testing::at;

// What the system's `date` command says for the same moment and zone.
std::string date_command(std::int64_t unix_seconds, const std::string& zone, const std::string& format) {
  // Zone and format stand inside single quotes in a shell command, so neither may contain a single
  // quote.
  std::string out = test_support::command_output("TZ='" + zone + "' date -d @" + std::to_string(unix_seconds) + " '+" +
                                                 format + "'");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Formats, TimesAgreeWithTheDateCommand) {
  // Several of these zones have offsets that are not whole hours, which exercises the minutes of
  // format_local_iso; St_Johns does so with a negative offset.
  const char* zones[] = {"UTC", "Europe/London", "America/St_Johns", "Asia/Kathmandu", "Australia/Lord_Howe",
                         "America/Los_Angeles", "Pacific/Chatham"};
  // 1711846799 and 1711846800 are the seconds on either side of London's change to summer time in
  // 2024. The last value is the start of 1900 in UTC, which tests the rounding of negative times.
  const std::int64_t moments[] = {0, 1704463402, 1719835200, 1711846799, 1711846800, 4102444800, -2208988800};
  for (const char* name : zones) {
    TimeZone zone = parse_time_zone(name).value();
    for (std::int64_t t : moments) {
      EXPECT_EQ(format_transcript_time(at(t), zone), date_command(t, name, "%Y-%m-%d %H:%M:%S")) << name << " " << t;
      EXPECT_EQ(format_zone_time(at(t), zone), date_command(t, name, "%Y-%m-%d %H:%M:%S %Z")) << name << " " << t;
      EXPECT_EQ(format_local_time(at(t), zone), date_command(t, name, "%-d %b %Y, %H:%M:%S %Z")) << name << " " << t;
      EXPECT_EQ(format_local_iso(at(t), zone), date_command(t, name, "%Y-%m-%dT%H:%M:%S%:z")) << name << " " << t;
    }
  }
  // Nanoseconds are not shown.
  UtcTime with_nanos = at(1704463402);
  // The largest possible fraction also shows that the seconds are cut off, not rounded up to
  // 14:03:23.
  with_nanos.nanoseconds = 999'999'999;
  EXPECT_EQ(format_transcript_time(with_nanos, parse_time_zone("UTC").value()), "2024-01-05 14:03:22");
}

TEST(Formats, CountsListsAndSplits) {
  const std::pair<std::uint64_t, const char*> groups[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"},
                                                          {18446744073709551615u, "18,446,744,073,709,551,615"}};
  for (auto [n, text] : groups) EXPECT_EQ(group_thousands(n), text);
  EXPECT_EQ(messages_count_text(1), "1 message");
  EXPECT_EQ(messages_count_text(0), "0 messages");
  EXPECT_EQ(messages_count_text(2500), "2,500 messages");
  EXPECT_EQ(join_list({}), "");
  EXPECT_EQ(join_list({"x"}), "x");
  EXPECT_EQ(join_list({"x", "y"}), "x and y");
  EXPECT_EQ(join_list({"a", "b", "c", "d"}), "a, b, c and d");
  EXPECT_EQ(isolate_rtl("Sam"), "Sam");
  EXPECT_EQ(isolate_rtl("Sam \u05d0"), "\u2068Sam \u05d0\u2069");
  EXPECT_EQ(isolate_rtl("\u0661\u0662"), "\u0661\u0662");  // Arabic-Indic digits alone are not letters
  EXPECT_EQ(isolate_rtl("\u0627"), "\u2068\u0627\u2069");

  using L = std::vector<std::string_view>;
  const std::pair<std::string, L> splits[] = {
      {"a\r\nb\r\rc", {"a", "b", "", "c"}},
      {"", {""}},
      {"x\n", {"x", ""}},
      {"a\vb\u0085c", {"a\vb\u0085c"}},
      {"a\fb\u2028c\u2029d", {"a", "b", "c", "d"}},
  };
  for (const auto& [text, lines] : splits) EXPECT_EQ(split_lines(text), lines);
  EXPECT_EQ(replace_object_marks("a\uFFFCb\uFFFC"), "a b ");
}

}  // namespace
}  // namespace tarnik::transcript
