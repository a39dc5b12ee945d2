// The time and space estimate before a reading.
#include <cmath>
#include <limits>

#include "engine/session/closing.hpp"
#include "engine/session/preflight.hpp"
#include "engine/session/reading.hpp"

namespace tarnik::session {

namespace {

// Turns a phone's byte count into minutes for the page. compute_preflight takes the connected
// phone's facts and the measured free space and hands both to preflight_of, which works from its
// arguments alone. The high figure takes all the bytes at kReadingBytesPerSecond, the low one 86 %
// of them at the faster rate below, and round_minutes coarsens both.
constexpr std::uint64_t kShortBytesPerSecond = 41'000'000;
constexpr std::uint32_t kUnknownMinutes = 60;

// The remainder's one is added after the division, since n + d - 1 could wrap near the 64-bit
// limit.
std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// Halves away from zero.
std::uint64_t round_div(std::uint64_t n, std::uint64_t d) { return n / d + (n % d >= d - d / 2 ? 1 : 0); }

std::uint32_t limit_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Below 120 the step is a quarter of an hour with 15 as the floor, from there a whole hour: 34
// gives 30, 167 gives 180.
std::uint32_t round_minutes(double minutes) {
  double rounded = 0;
  if (minutes < 120) rounded = std::max(15.0, std::round(minutes / 15) * 15);
  else rounded = std::round(minutes / 60) * 60;
  // NaN fails this comparison, so it ends as 0 instead of reaching the conversion.
  if (!(rounded >= 0)) return 0;
  return static_cast<std::uint32_t>(std::min(rounded, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

Preflight preflight_of(const device::PhoneFacts& facts, std::uint64_t free_bytes) {
  Preflight out;
  const std::optional<std::uint64_t> bytes = facts.used_bytes ? facts.used_bytes : facts.capacity_bytes;
  if (bytes) {
    const std::uint64_t seconds = ceil_div(*bytes, kReadingBytesPerSecond);
    // 86 % of the bytes, worked out wide: the product passes 64 bits above about 2.1e16 bytes.
    const auto share = static_cast<std::uint64_t>(static_cast<unsigned __int128>(*bytes) * 860 / 1000);
    // For 66e9 bytes the share is 56.76e9, which takes 1,385 s or 23.08 minutes, shown as 30.
    const std::uint64_t low_seconds = ceil_div(share, kShortBytesPerSecond);
    out.estimate_minutes = limit_u32(std::max<std::uint64_t>(1, ceil_div(seconds, 60)));
    out.estimate_low_minutes = round_minutes(static_cast<double>(low_seconds) / 60.0);
    out.estimate_high_minutes = round_minutes(static_cast<double>(seconds) / 60.0);
  } else {
    out.estimate_minutes = out.estimate_low_minutes = out.estimate_high_minutes = kUnknownMinutes;
  }
  out.free_bytes = free_bytes;
  out.has_backup_password = facts.has_backup_password == device::kBackupPassword;
  // The capacity does not stand in here as it does for the time: unknown used bytes give 0.
  out.used_gb = facts.used_bytes ? round_div(*facts.used_bytes, 1'000'000'000) : 0;
  out.keep = {{"index", std::string(keep_item_label("index")), 776'000'000, std::nullopt},
              {"contacts", std::string(keep_item_label("contacts")), 6'000'000, "contacts"},
              {"messages", std::string(keep_item_label("messages")), 73'000'000, std::nullopt}};
  return out;
}

Task<Expected<Preflight, SessionError>> compute_preflight(std::shared_ptr<SessionShared> shared) {
  auto facts = connected_facts(*shared);
  if (!facts) co_return unexpected(SessionError::no_iphone());
  // Free space that cannot be measured is an error here, while begin_reading answers it with a
  // disk-full message.
  auto free_bytes = shared->free_space(shared->work_area);
  if (!free_bytes) co_return unexpected(SessionError::other(kFreeSpaceUnmeasured));
  co_return preflight_of(facts->phone, *free_bytes);
}

}  // namespace tarnik::session
