// The one-instance lock: the platform's exclusive advisory lock (core/platform/file_lock.hpp) on
// the file "instance" in the app data folder, held by an open descriptor for the life of the
// process. A process that finds it held
// leaves without touching anything.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "engine/core/io_error.hpp"
#include "engine/core/platform/files.hpp"

namespace tarnik::app {

inline constexpr int kLockAttempts = 3;
inline constexpr char kLockReplaced[] = "the lock file was replaced while it was being taken";

// The lock while it is held: the lock file's path and its open, locked descriptor.
struct InstanceLockFile {
  std::filesystem::path path;
  core::platform::FileDescriptor file;
};

struct OtherInstance {};

// Taken, held by another process, or given up with the last attempt's error.
using LockOutcome = std::variant<InstanceLockFile, OtherInstance, core::IoError>;

// Up to kLockAttempts attempts, one after the other: make the folder (mode 0700, with its missing
// parents), open or create the lock file (0666, never truncated), lock it without waiting, and
// check that the path still names the open file (else kLockReplaced and the next attempt). A folder
// that vanishes between making and opening also starts the next attempt. `after_open` runs in each
// attempt between the open and the lock, for a test to replace the file there.
LockOutcome take_instance_lock(const std::filesystem::path& app_data,
                               const std::function<void()>& after_open = {});

// Lets the lock go: the file is removed, unlocked and closed, in that order.
void release_instance_lock(InstanceLockFile lock);

// The lines written to standard error for the outcomes that are not a taken lock.
std::string lock_given_up_line(const core::IoError& error);
inline constexpr char kOtherInstanceLine[] =
    "SINGLEINSTANCE1: another Tarnik Import is open; this one quits without touching anything";
inline constexpr char kNoticeTitle[] = "Tarnik Import is already open";
inline constexpr char kNoticeMessage[] =
    "Use the Tarnik Import window that's already open. Only one can run at a time, so nothing it's doing is "
    "interrupted.";

}  // namespace tarnik::app
