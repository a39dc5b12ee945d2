/*
 * Answers what a reading asks of its surroundings: how much space is free, how long the copy may
 * take, whether the phone is still listed, and how to create an output file. The space check
 * climbs to an existing folder, and its result joins the phone's used bytes in one estimate.
 * Listing runs as a task with a time limit, over a backend shared with the hook that calls it. In
 * the end these functions are bundled as callables in EnvHooks, so a caller can put others in
 * their place. Failures of the platform calls are passed on as IoError values.
 */
#include "engine/device/reading/env_hooks.hpp"

#include <algorithm>
#include <system_error>

#include "engine/core/platform/paths.hpp"

namespace tarnik::device {
namespace {

constexpr std::uint64_t kBytesPerSecond = 33'000'000;       // the long estimate's rate
constexpr std::uint64_t kShortBytesPerSecond = 41'000'000;  // the short estimate's rate, on 86 % of the bytes

// Rounds up without computing n + d - 1, which could overflow for a large n. `d` must not be zero.
// For example, 61 over 60 gives 2.
std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// System calls read a path only up to the first NUL, so such a path would silently act on a
// different, shorter one.
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// Whether `path` (followed through links) has metadata; a path holding a NUL byte has none.
bool exists_followed(const std::filesystem::path& path) {
  return !has_nul(path) && core::platform::entry_facts(path, core::platform::Follow::links).has_value();
}

// The backend and the udid are taken by value, so the coroutine owns them while it is suspended.
Task<StillListed> listed_in(SharedBackend backend, std::string udid, core::async::Duration limit) {
  auto devices = co_await core::async::with_time_limit(limit, backend->list_devices());
  // The outer value is missing when the time ran out, the inner one when the listing failed.
  // Neither proves that the phone left, so Gone is kept for a listing that succeeded without it.
  if (!devices || !*devices) co_return StillListed::Unknown;
  for (const ListedDevice& device : **devices)
    if (device.udid == udid) co_return StillListed::Listed;
  co_return StillListed::Gone;
}

}  // namespace

SpaceEstimate estimate_space_and_time(const PhoneFacts& facts, std::uint64_t free_bytes) {
  SpaceEstimate estimate;
  estimate.free_bytes = free_bytes;
  estimate.has_backup_password = facts.has_backup_password;
  if (facts.used_bytes) {
    const std::uint64_t used = *facts.used_bytes;
    // Up to 559 billion seconds: minutes can pass 32 bits, so they are reckoned in 64 and held at
    // the largest 32-bit value rather than cut down to a small, wrong estimate.
    const std::uint64_t seconds = ceil_div(used, kBytesPerSecond);
    // Example: 64,000,000,000 used bytes take 1940 s, which is 33 minutes; the short estimate
    // takes 86 % of them, 1343 s. Zero used bytes still give one minute.
    const std::uint64_t minutes = std::max<std::uint64_t>(1, ceil_div(seconds, 60));
    estimate.minutes = static_cast<std::uint32_t>(std::min<std::uint64_t>(minutes, UINT32_MAX));
    // The product with 860 can pass 64 bits, so it is formed in 128. The share is never larger
    // than `used`, so it fits again.
    const auto share = static_cast<std::uint64_t>(static_cast<unsigned __int128>(used) * 860 / 1000);
    estimate.times = ReadingTimes{std::chrono::seconds(ceil_div(share, kShortBytesPerSecond)),
                                  std::chrono::seconds(seconds)};
  }
  return estimate;
}

Expected<SpaceEstimate, core::IoError> measure_space_and_time(const PhoneFacts& facts,
                                                              const std::filesystem::path& path) {
  auto free_bytes = free_space(path);
  if (!free_bytes) return unexpected(std::move(free_bytes).error());
  return estimate_space_and_time(facts, *free_bytes);
}

// Without an earlier trust there is nothing to compare with, so any phone passes. Otherwise a
// missing or empty udid counts as a different phone.
bool same_iphone(const DeviceFacts& facts, std::optional<std::string_view> udid) {
  if (!facts.trusted_before) return true;
  return udid && !udid->empty() && *udid == facts.udid;
}

Expected<std::uint64_t, core::IoError> free_space(const std::filesystem::path& path) {
  // The place may not exist yet: measure the nearest folder on the way that does.
  std::filesystem::path place = path;
  // For /a/b/c with only /a present, this ends at /a. A part holding a NUL counts as absent and is
  // climbed past. The root is its own parent and a bare relative name has an empty one; both end
  // the search with an error.
  while (!exists_followed(place)) {
    std::filesystem::path parent = place.parent_path();
    if (parent.empty() || parent == place)
      return unexpected(core::IoError::not_found(
          "no folder on the way to that place exists, so its free space cannot be measured"));
    place = std::move(parent);
  }
  if (has_nul(place)) return unexpected(core::IoError::invalid_input("path holds a NUL byte"));

  auto bytes = core::platform::free_bytes(place);
  if (!bytes) return unexpected(core::IoError::os_error(bytes.error().value()));
  return *bytes;
}

Expected<core::platform::FileDescriptor, core::IoError> create_file(const std::filesystem::path& path) {
  if (has_nul(path)) return unexpected(core::IoError::invalid_input("path holds a NUL byte"));
  auto created = core::platform::create_for_writing(path);
  if (!created) return unexpected(core::IoError::os_error(created.error().value()));
  return std::move(*created);
}

Task<StillListed> is_still_listed(SharedBackend backend, std::string udid, core::async::Duration limit) {
  return listed_in(std::move(backend), std::move(udid), limit);
}

StillListedHook new_still_listed_hook(SharedBackend backend) {
  // The hook keeps its own share of the backend, so it can be called repeatedly, even after its
  // maker is gone.
  return [backend = std::move(backend)](std::string udid) { return is_still_listed(backend, std::move(udid)); };
}

EnvHooks make_env_hooks(StillListedHook still_listed) {
  EnvHooks hooks;
  hooks.free_space = [](const std::filesystem::path& path) { return free_space(path); };
  hooks.still_listed = std::move(still_listed);
  hooks.create_file = [](const std::filesystem::path& path) { return create_file(path); };
  hooks.keep_awake = [] { return keep_awake(); };
  return hooks;
}

}  // namespace tarnik::device
