// The kept copy from the page's side: opening it with its password without the phone, removing
// every kept copy, and the report of what is kept and what is open.
//
// Opening moves the slot from Idle through OpeningKept to Opened (or back to Idle on a wrong
// password or any failure); a close while the password is being tried cancels it. A wrong password
// is an answer (false), never a failure, and can be tried again without limit. Nothing here takes
// the gate: a keep and an opening exclude each other through the slot's state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/backup-crypto/unlock.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"
#include "engine/kept/work_area.hpp"
#include "engine/session/session.hpp"
#include "engine/session/session_error.hpp"

namespace tarnik::session {

inline constexpr char kOpeningKeptFailed[] = "opening the kept copy failed";
inline constexpr char kKeptNotOpened[] = "the kept copy could not be opened";
inline constexpr char kNoKeptCopy[] = "there is no kept copy";
inline constexpr char kKeptTooNew[] = "this kept copy cannot be opened by this version";
inline constexpr char kKeptNotRemoved[] = "the kept copy could not be removed";

// The kept copy and the open copy as the page is shown them. Times are "YYYY-MM-DDTHH:MM:SSZ".
struct KeptCopy {
  bool kept = false;                   // a kept copy is in the work area
  std::optional<std::string> kept_on;  // its lock file's modification time
  bool readable = false;               // its lock is one this version opens
  bool unlocked = false;               // its password was given in this run
  bool open = false;                   // messages are open now
  bool open_kept = false;              // the open copy is the kept one
  bool open_earlier = false;           // the open copy was opened from the kept copy
  std::optional<std::string> read_at;
  std::optional<std::string> read_started;
  std::optional<std::uint64_t> reading_seconds;
  std::optional<std::string> iphone;  // "same" or "other" while a phone is connected
  bool operator==(const KeptCopy&) const = default;
};

// A UTC time as "YYYY-MM-DDTHH:MM:SSZ", any fraction of a second dropped.
std::string rfc3339_seconds(std::chrono::system_clock::time_point time);

// Blocking: the newest kept copy of the work area, under the work-area lock.
Expected<std::optional<kept::KeptCopyListing>, core::IoError> open_kept_blocking(
    const std::filesystem::path& work_area, std::mutex& work_lock);
// The same, a listing that fails giving none.
std::optional<kept::KeptCopyListing> read_kept_status(const std::filesystem::path& work_area, std::mutex& work_lock);

// The answer of removing every kept copy.
enum class KeptRemoval {
  AllGone,     // no kept copy and none of their folders is left
  FilesLeft,   // no kept copy is left, but some of their files are (the sweeps take them)
  Failed,      // the listing failed, a lock could not be removed, or the work could not run
};
// Under the work-area lock, removes every kept copy, each lock before its folder; stops at the first
// lock that cannot be removed.
KeptRemoval remove_kept_copies_blocking(const std::filesystem::path& work_area, std::mutex& work_lock);
Task<KeptRemoval> remove_kept_copies(std::shared_ptr<SessionShared> shared);

// The blocking unlock (a test may stand in for it): the run folder, the password, the cancel flag.
using UnlockKeptFn = std::function<Expected<backup::UnlockedCopy, backup::BackupError>(
    const std::filesystem::path&, core::SecureString, const std::atomic<bool>&)>;

// The steps behind open_kept_copy, remove_kept_copy and kept_copy.
Task<Expected<bool, SessionError>> open_kept(std::shared_ptr<SessionShared> shared, std::string password,
                                             UnlockKeptFn unlock = backup::unlock_kept_copy);
Task<Expected<bool, SessionError>> remove_kept(std::shared_ptr<SessionShared> shared);
// kept_copy_status never fails.
Task<Expected<KeptCopy, SessionError>> kept_copy_status(std::shared_ptr<SessionShared> shared);

}  // namespace tarnik::session
