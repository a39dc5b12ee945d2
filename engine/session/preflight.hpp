// The time and space estimate before a reading, from the connected phone's facts and the work
// area's free space, and the kept items the page lists with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/device/watch/device_facts.hpp"
#include "engine/session/reading.hpp"
#include "engine/session/session.hpp"
#include "engine/session/session_error.hpp"

namespace tarnik::session {

struct KeepItem {
  std::string key;
  std::string label;
  std::uint64_t bytes = 0;
  std::optional<std::string> option;
  bool operator==(const KeepItem&) const = default;
};

struct Preflight {
  std::uint32_t estimate_minutes = 0;
  std::uint32_t estimate_low_minutes = 0;
  std::uint32_t estimate_high_minutes = 0;
  std::uint64_t need_bytes = kNeedBytes;
  std::uint64_t free_bytes = 0;
  bool has_backup_password = false;
  std::uint64_t used_gb = 0;
  std::vector<KeepItem> keep;
  bool operator==(const Preflight&) const = default;
};

inline constexpr char kFreeSpaceUnmeasured[] = "the free space could not be measured";

// The estimate for a phone with these facts and `free_bytes` free.
Preflight preflight_of(const device::PhoneFacts& facts, std::uint64_t free_bytes);
// The rounding the screens show for `minutes`.
std::uint32_t round_minutes(double minutes);
// The step of `preflight`: from the connected phone's facts and the work area's free space.
Task<Expected<Preflight, SessionError>> compute_preflight(std::shared_ptr<SessionShared> shared);

}  // namespace tarnik::session
