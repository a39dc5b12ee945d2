// Opening a finished reading's copy, with its backup password when it has one: the unlocking runs on
// a blocking thread and can be cancelled; a wrong or missing password is an answer, and can be tried
// again while the copy waits in the slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/backup-crypto/backup.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/secure.hpp"
#include "engine/session/session.hpp"
#include "engine/session/session_error.hpp"

namespace tarnik::session {

inline constexpr char kOpeningFailed[] = "opening the copy failed";
inline constexpr char kCopyNotOpened[] = "the copy could not be opened";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What the blocking part gives back: the copy and open_backup's result.
struct Unlocked {
  ReadCopy copy;
  Expected<backup::OpenedBackup, backup::BackupError> result;
};
// The blocking part: open_backup on the copy's kept files. Wipes its copy of the password.
using UnlockFn = std::function<Unlocked(ReadCopy, CancelFlag, std::optional<core::SecureString>, std::uint16_t, bool)>;
Unlocked unlock_backup_blocking(ReadCopy copy, CancelFlag cancel, std::optional<core::SecureString> password,
                                std::uint16_t calling_code, bool contacts);

// Opens `copy` for reading `id` and moves the slot to the result: true when opened, false when not
// (wrong or missing password, cancelled, replaced), or an error (Other, with the text the page is
// told). `report` sends the outcome of a wrong or missing password as a message.
Task<Expected<bool, SessionError>> open_read_copy(ReadCopy copy, std::shared_ptr<SessionShared> shared,
                                                 std::uint64_t id, std::optional<core::SecureString> password,
                                                 bool report, UnlockFn unlock = unlock_backup_blocking);
// The step of `check_password`: tries `password` (an empty one too) on the copy waiting in Read.
// NotReady when no copy waits.
Task<Expected<bool, SessionError>> retry_password(std::shared_ptr<SessionShared> shared, std::string password,
                                                  UnlockFn unlock = unlock_backup_blocking);

}  // namespace tarnik::session
