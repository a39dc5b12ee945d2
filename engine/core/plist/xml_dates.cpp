/*
 * Converts between the fixed 20-character UTC date text and seconds counted from the start of
 * 2001. Parsing checks the shape, then the digits, then the calendar, while formatting brings the
 * number into range before any calendar arithmetic.
 */
#include "engine/core/plist/xml_dates.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace tarnik::core::plist {
namespace {

using namespace std::chrono;

constexpr sys_days kEpoch2001 = sys_days{year{2001} / January / 1};

// Does no bounds check, so the caller must know that the text reaches pos + count. Signs and
// spaces are refused.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Date> parse_xml_date(std::string_view t) {
  // The length is tested first, which makes the fixed positions below valid to read.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  int y, mo, d, h, mi, s;
  if (!digits(t, 0, 4, y) || !digits(t, 5, 2, mo) || !digits(t, 8, 2, d) || !digits(t, 11, 2, h) ||
      !digits(t, 14, 2, mi) || !digits(t, 17, 2, s))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses days the month lacks, such as 30 February. A leap second written as 60 is refused
  // too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  auto days_since = (sys_days{ymd} - kEpoch2001).count();
  return Date{static_cast<double>(days_since) * 86400.0 + h * 3600 + mi * 60 + s};
}

std::string format_xml_date(Date date) {
  double whole = std::floor(date.seconds);
  // Outside years 1 to 9999 the four-digit form cannot hold the date; clamp to its ends. A date that
  // is not a number (a binary list can hold one) takes the earliest.
  whole = std::isnan(whole) ? -63113904000.0 : std::clamp(whole, -63113904000.0, 252423993599.0);
  // The cast is defined because the value is now finite and in range.
  auto tp = sys_seconds{kEpoch2001} + seconds{static_cast<long long>(whole)};
  // Rounds toward the past, so the time of day stays between 0 and 86399 for dates before 2001
  // too: -1 second is day -1 plus 86399.
  auto day_point = floor<days>(tp);
  year_month_day ymd{day_point};
  hh_mm_ss<seconds> time{tp - day_point};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

}  // namespace tarnik::core::plist
