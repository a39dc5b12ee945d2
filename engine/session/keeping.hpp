// Keeping the open copy under a password, and unkeeping it.
//
// A keep stretches the password into a lock key (or takes the key remembered in this run), writes
// the reading's record into the copy's index, gives every kept file a new random name, writes the
// lock, and removes every other kept copy. While it runs it holds the Session's gate and the opened
// copy has no ReadCopy: a second keep, an unkeep, and opening or removing the kept copy all refuse
// until the copy is handed back. A crash at any point leaves either the copy as it was (not kept,
// swept like any other reading) or a whole kept copy that opens with its password.
//
// An unkeep removes the lock only; the copy stays open and is deleted like any copy that is not
// kept, when it is closed or at exit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"
#include "engine/core/secure.hpp"
#include "engine/kept/keep_copy.hpp"
#include "engine/kept/kept_index.hpp"
#include "engine/kept/keys.hpp"
#include "engine/kept/kept_record.hpp"
#include "engine/kept/lock.hpp"
#include "engine/session/session.hpp"
#include "engine/session/session_error.hpp"

namespace tarnik::session {

inline constexpr char kPasswordTooShort[] = "the password is too short";
inline constexpr char kAlreadyKept[] = "the copy is already kept";
inline constexpr char kPasswordNotKnown[] = "the kept copy's password is not known in this run";
inline constexpr char kNotKept[] = "the copy could not be kept";
inline constexpr char kKeepingFailed[] = "keeping the copy failed";
inline constexpr char kNotKeptNorReopened[] = "the copy could not be kept, and could not be opened again";
inline constexpr char kLockNotRemoved[] = "the kept copy's lock could not be removed";

// The fewest characters (Unicode scalar values) a new password may have.
inline constexpr std::size_t kMinPasswordCharacters = 8;

// The argument of the keep command: an empty password unless given; same_password locks the copy
// with the key remembered in this run instead.
struct KeepRequest {
  std::string password;
  bool same_password = false;
};

// Stretches `password` with a fresh salt under `settings`; the password is wiped when it returns.
Expected<kept::LockKey, core::IoError> derive_lock_key(core::SecureString password, const kept::Argon2Settings& settings);

// The engine settings' Argon2id costs.
kept::Argon2Settings lock_settings(const EngineConfig& config);

// What write_kept_copy gives back: the copy's parts, and either the kept copy's read-back index or
// the failure with the index as the disk now holds it (none when it could not be read again).
struct KeptWrite {
  struct Kept {
    kept::KeptIndex index;
    kept::LockKey lock_key;
  };
  struct NotKept {
    core::IoError failure;
    std::optional<kept::KeptIndex> index;
  };
  std::variant<Kept, NotKept> outcome;
  kept::CopyKey copy_key;
  std::optional<core::SecureBytes> backup_key;
};

// What write_kept_copy works on; `after_step` lets a test stop the process between the steps.
struct KeptWriteInput {
  std::filesystem::path work_area;
  std::shared_ptr<std::mutex> work_lock;
  kept::KeptIndex index;
  kept::CopyKey copy_key;
  std::optional<core::SecureBytes> backup_key;
  core::SecureBytes record;
  kept::LockKey lock_key;
  std::function<void(kept::KeepStep)> after_step;
};

// Blocking: under the work-area lock turns the copy's run folder into the kept copy and removes
// every other kept copy.
KeptWrite write_kept_copy(KeptWriteInput input);

// The kept record's fields of a reading's facts.
kept::KeptRecord record_of(const ReadingFacts& facts);
// A reading's facts from a kept record.
ReadingFacts facts_of(const kept::KeptRecord& record);

// Hands a copy taken out for a keep back to the opened copy of reading `id`, with its `kept` flag;
// when that copy is gone, wipes it and, unless kept, removes its folder when it holds no lock.
Task<void> settle_kept_state(std::shared_ptr<SessionShared> shared, std::uint64_t id, ReadCopy copy, bool kept);

// Blocking: removes the folder's lock under the work-area lock.
Expected<void, core::IoError> remove_lock_blocking(std::shared_ptr<std::mutex> work_lock,
                                                   const std::filesystem::path& folder);

// The steps behind keep_copy and unkeep_copy. `same_password` ignores the password altogether.
// `write` is the blocking write (a test may stand in for it).
using WriteKeptFn = std::function<KeptWrite(KeptWriteInput)>;
Task<Expected<void, SessionError>> keep_open_copy(std::shared_ptr<SessionShared> shared, std::string password,
                                                  bool same_password, WriteKeptFn write = write_kept_copy);
Task<Expected<void, SessionError>> unkeep_open_copy(std::shared_ptr<SessionShared> shared);

}  // namespace tarnik::session
