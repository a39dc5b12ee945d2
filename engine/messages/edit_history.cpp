// Reading the edit history of a message.
//
// The property list, as the phone writes it:
//   top level  a dictionary
//   "rp"       an array of the numbers of the parts that were unsent
//   "ec"       a dictionary from part index (a decimal integer, as a key) to an array with one
//              dictionary per earlier state of that part:
//                "d"  when: an integer Apple date as the message dates are stored, a real number of
//                     seconds since 2001-01-01 00:00:00 UTC, or a date
//                "t"  the text: an archived attributed string (data; see typedstream.hpp) or a string
#include "engine/messages/edit_history.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "engine/core/plist/plist.hpp"
#include "engine/messages/text.hpp"
#include "engine/messages/typedstream.hpp"

namespace tarnik::messages {
namespace {

using core::plist::Value;

// 1970-01-01 00:00:00 UTC in seconds since 2001-01-01 00:00:00 UTC.
constexpr double kUnixEpochInAppleSeconds = -978'307'200.0;
constexpr double kNanosecondsPerSecond = 1'000'000'000.0;

// A real as a signed 64-bit integer: the fraction cut off, values beyond the range clamped to its
// limits, NaN giving 0.
std::int64_t clamp_to_int64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 0x1p63) return INT64_MAX;
  if (value < -0x1p63) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}

// A part index: a decimal integer with at most one sign, fitting 64 bits, white space around allowed.
std::optional<std::int64_t> part_index(std::string_view text) {
  const std::string trimmed = trim_space(text);
  std::string_view key = trimmed;
  std::string number;
  if (!key.empty() && (key[0] == '+' || key[0] == '-')) {
    if (key[0] == '-') number = "-";
    key.remove_prefix(1);
  }
  if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  number += key;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// A retracted part's number; an integer above the signed range is clamped like a real.
std::optional<std::int64_t> retracted_part(const Value& element) {
  if (element.is_integer()) return element.signed_integer().value_or(INT64_MAX);
  if (auto real = element.real()) return clamp_to_int64(*real);
  return std::nullopt;
}

std::optional<std::int64_t> entry_date(const Value* value) {
  if (!value) return std::nullopt;
  if (value->is_integer()) return value->signed_integer();
  if (auto seconds = value->real()) return clamp_to_int64(*seconds * kNanosecondsPerSecond);
  if (auto date = value->date()) {
    if (date->seconds < kUnixEpochInAppleSeconds) return std::nullopt;
    return clamp_to_int64(date->seconds * kNanosecondsPerSecond);
  }
  return std::nullopt;
}

std::optional<std::string> entry_text(const Value* value) {
  if (!value) return std::nullopt;
  if (const auto* text = value->string()) return *text;
  if (const auto* archive = value->data()) {
    auto decoded = decode_attributed_body(*archive);
    if (decoded) return std::move(decoded->text);
  }
  return std::nullopt;
}

// Earliest first, those without a date before all others.
constexpr auto by_date = [](const auto& a, const auto& b) { return a.date < b.date; };

}  // namespace

Expected<EditHistory, MessagesError> read_edit_history(std::span<const std::uint8_t> bytes) {
  auto plist = core::plist::read(bytes);
  if (!plist || !plist->dictionary()) return unexpected(MessagesError::edit_history_unreadable());
  const auto& top = *plist->dictionary();
  EditHistory history;

  if (const Value* rp = top.find("rp"); rp && rp->array()) {
    for (const Value& element : *rp->array())
      if (auto part = retracted_part(element)) history.retracted_parts.push_back(*part);
  }

  const Value* ec = top.find("ec");
  if (!ec || !ec->dictionary()) return history;
  for (const auto& [key, states] : *ec->dictionary()) {
    auto part = part_index(key);
    if (!part || !states.array()) continue;
    std::vector<EditEntry> entries;
    for (const Value& state : *states.array()) {
      const auto* fields = state.dictionary();
      if (!fields) continue;
      EditEntry entry{entry_date(fields->find("d")), entry_text(fields->find("t"))};
      if (!entry.text) ++history.unreadable;
      entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(), by_date);
    history.edits[*part] = std::move(entries);
  }
  return history;
}

std::vector<EarlierVersion> earlier_versions(const EditHistory& history,
                                             const std::optional<std::string>& message_text) {
  // With a single edited part, its last state may be the text the message shows now.
  bool last_is_current = false;
  if (history.edits.size() == 1 && message_text) {
    const auto& entries = history.edits.begin()->second;
    last_is_current = !entries.empty() && entries.back().text == *message_text;
  }
  std::vector<EarlierVersion> versions;
  for (const auto& [part, entries] : history.edits) {
    std::size_t count = entries.size() - (last_is_current ? 1 : 0);
    for (std::size_t i = 0; i < count; ++i) {
      const EditEntry& entry = entries[i];
      if (!entry.text) continue;
      versions.push_back({entry.date > 0 ? entry.date : std::nullopt, *entry.text});
    }
  }
  std::stable_sort(versions.begin(), versions.end(), by_date);
  return versions;
}

}  // namespace tarnik::messages
