/*
 * Turns moments, counts, lists and raw message text into the strings a transcript shows. A time
 * goes through local_parts, which adds the zone's offset to the UTC second and splits the sum into
 * calendar and clock fields that the small layout helpers then write out. TranscriptClock keeps
 * its last zone lookup between calls without a lock, so one instance must not be used by several
 * threads at once. The text functions keep no state and work directly on UTF-8 bytes.
 */
#include "engine/transcript/formats.hpp"

#include <iterator>

#include <date/tz.h>
#include <fmt/format.h>
#include <unicode/uchar.h>

#include "engine/core/utf8.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

// Indexed with month - 1, and fixed in English so that the output does not depend on the process
// locale.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct LocalParts {
  int year;
  unsigned month, day;
  long long hours, minutes, seconds;
  std::int64_t offset_seconds;
  std::string abbreviation;
};

LocalParts local_parts(const UtcTime& moment, const date::sys_info& info) {
  using namespace std::chrono;
  sys_seconds shifted = moment.seconds + info.offset;  // the zone's total offset at that moment
  // floor rounds towards the past, which keeps the clock part between 0 and 86399 seconds before
  // 1970 too: one second before the epoch is day -1 at 23:59:59. A plain cast would round towards
  // zero and leave a negative clock.
  auto day_point = floor<days>(shifted);
  date::year_month_day ymd{day_point};
  hh_mm_ss<seconds> clock{shifted - day_point};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          clock.hours().count(), clock.minutes().count(), clock.seconds().count(), info.offset.count(), info.abbrev};
}

std::string clock_text(const LocalParts& p) { return fmt::format("{:02}:{:02}:{:02}", p.hours, p.minutes, p.seconds); }

std::string date_text(const LocalParts& p) { return fmt::format("{:04}-{:02}-{:02}", p.year, p.month, p.day); }

LocalParts local_parts(const UtcTime& moment, TimeZone zone) { return local_parts(moment, zone->get_info(moment.seconds)); }

// Appends 2024-01-05 14:03:22. Written digit by digit: a long transcript writes one for every message.
void append_transcript_time(const LocalParts& p, std::string& into) {
  // Writes exactly two digits, so the value must lie in 0 to 99; anything else would produce
  // characters that are not digits.
  auto two = [&](long long value) {
    into += static_cast<char>('0' + value / 10);
    into += static_cast<char>('0' + value % 10);
  };
  // Two calls of `two` cover a four-digit year, 2024 as 20 and 24. A year outside 0 to 9999 goes
  // to fmt, which widens the field as needed.
  if (p.year >= 0 && p.year <= 9999) {
    two(p.year / 100);
    two(p.year % 100);
  } else {
    fmt::format_to(std::back_inserter(into), "{:04}", p.year);
  }
  into += '-';
  two(p.month);
  into += '-';
  two(p.day);
  into += ' ';
  two(p.hours);
  into += ':';
  two(p.minutes);
  into += ':';
  two(p.seconds);
}

}  // namespace

std::optional<UtcTime> moment_of(const std::optional<std::int64_t>& date) {
  if (!date) return std::nullopt;
  return apple_time_to_utc(*date);
}

std::string format_transcript_time(const UtcTime& moment, TimeZone zone) {
  std::string text;
  append_transcript_time(local_parts(moment, zone), text);
  return text;
}

void TranscriptClock::append(const UtcTime& moment, std::string& into) {
  // sys_info holds for begin <= moment < end, so a moment equal to end needs a new lookup. known_
  // forces the first one, before info_ describes a real span.
  if (!known_ || moment.seconds < info_.begin || moment.seconds >= info_.end) {
    info_ = zone_->get_info(moment.seconds);
    known_ = true;
  }
  append_transcript_time(local_parts(moment, info_), into);
}

std::string format_zone_time(const UtcTime& moment, TimeZone zone) {
  LocalParts p = local_parts(moment, zone);
  return date_text(p) + " " + clock_text(p) + " " + p.abbreviation;
}

std::string format_local_time(const UtcTime& moment, TimeZone zone) {
  LocalParts p = local_parts(moment, zone);
  // The day is not padded, while the year is filled to four digits.
  return fmt::format("{} {} {:04}, {} {}", p.day, kMonths[p.month - 1], p.year, clock_text(p), p.abbreviation);
}

std::string format_local_iso(const UtcTime& moment, TimeZone zone) {
  LocalParts p = local_parts(moment, zone);
  // The sign is taken off before dividing, because the remainder of a negative number is negative
  // too. An offset of -12600 becomes 12600, giving 3 hours and 1800 / 60 = 30 minutes, written
  // -03:30. Seconds in an offset are dropped.
  std::int64_t offset = p.offset_seconds < 0 ? -p.offset_seconds : p.offset_seconds;
  return fmt::format("{}T{}{}{:02}:{:02}", date_text(p), clock_text(p), p.offset_seconds < 0 ? '-' : '+', offset / 3600,
                     offset % 3600 / 60);
}

std::string group_thousands(std::uint64_t count) {
  std::string digits = fmt::format("{}", count), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the number of digits still to come is a multiple of three. For 1234567
    // that is at i = 1 (six left) and i = 4 (three left), giving 1,234,567; the test on i prevents
    // a leading comma in 999.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string messages_count_text(std::uint64_t count) {
  return fmt::format("{} message{}", group_thousands(count), count == 1 ? "" : "s");
}

std::string join_list(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  std::string out = items[0];
  for (std::size_t i = 1; i < items.size(); ++i) out += (i + 1 == items.size() ? " and " : ", ") + items[i];
  return out;
}

std::string isolate_rtl(std::string_view text) {
  for (const core::CodePoint& c : core::code_points(text)) {
    if (!c.valid) continue;
    auto direction = u_charDirection(static_cast<UChar32>(c.value));
    // One right-to-left letter is enough to isolate the whole text. Arabic digits have a direction
    // class of their own and do not count.
    if (direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC)
      return "\u2068" + std::string(text) + "\u2069";
  }
  return std::string(text);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t break_length = 0;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\f') break_length = 1;
    else if (c == '\r') break_length = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
      break_length = 3;  // U+2028, U+2029
    if (break_length == 0) {
      ++i;
      continue;
    }
    lines.emplace_back(text.substr(start, i - start));
    i += break_length;
    start = i;
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

std::string replace_object_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The mark takes three bytes in UTF-8: this step skips two and the loop's ++i the third. Near
    // the end substr just returns a shorter view, which cannot match.
    if (text.substr(i, 3) == "\uFFFC") {
      out += ' ';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace tarnik::transcript
