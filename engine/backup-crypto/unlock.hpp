// Opening a kept copy again with its password, without the phone: the lock gives up the copy's key,
// the index and every kept file are checked, the kept record is read, and the backup is opened with
// the record's key up to a messages store.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/backup-crypto/backup.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/secure.hpp"
#include "engine/kept/kept_index.hpp"
#include "engine/kept/kept_record.hpp"
#include "engine/kept/keys.hpp"
#include "engine/kept/lock.hpp"

namespace tarnik::backup {

struct UnlockedCopy {
  OpenedBackup backup;
  kept::KeptIndex index;  // still open, with its readers
  kept::CopyKey copy_key;
  kept::LockKey lock_key;
  kept::KeptRecord record;
};

// Opens the kept copy in `run_folder`. When it does not open: a lock that does not give up the
// copy's key fails with one of the Lock kinds, and only LockWrongPassword says that the password was
// wrong; a cancel flag seen before the index is read ("stopped") or by the backup's opening
// ("Cancelled") is Cancelled with that text; everything else is Failed with its reason, the
// backup's opening by its diagnostic form.
Expected<UnlockedCopy, BackupError> unlock_kept_copy(const std::filesystem::path& run_folder,
                                                     core::SecureString password, const std::atomic<bool>& cancel);

}  // namespace tarnik::backup
