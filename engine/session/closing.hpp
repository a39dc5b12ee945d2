// Closing what the reading slot holds, and removing run folders that are not kept.
//
// close_current empties the slot (the reading id moves on, the channel and last progress go), asks
// what it held to stop, waits for the reading task, disposes of the copy, and sweeps. A run folder
// leaves the disk here only when it holds no lock: a folder with a lock file, even a damaged or
// unreadable one, is or may be a kept copy and is left alone.
#pragma once

#include <memory>
#include <optional>

#include "engine/core/async/task.hpp"
#include "engine/device/watch/device_facts.hpp"
#include "engine/device/reading/stop_signal.hpp"
#include "engine/session/session.hpp"

namespace tarnik::session {

// Never fails. The stop reason is recorded only on a reading that has none yet; its wake-up is given
// in any case.
Task<void> close_current(std::shared_ptr<SessionShared> shared, device::StopReason reason);

// Drops the copy (its keys are zeroed) and removes its run folder unless the folder holds a lock,
// with up to five tries 100 to 500 ms apart. A folder that is already gone ends it at once.
Task<void> discard_read_copy(ReadCopy copy);

// Removes every unlocked run folder of the work area under the work-area lock, on a blocking
// thread, trying up to five times. Never fails.
Task<void> sweep_unkept(std::shared_ptr<SessionShared> shared);

// The same sweep, run on the calling thread.
void sweep_unkept_blocking(const std::filesystem::path& work_area, std::mutex& work_lock);

// A copy of the connected phone's facts, or none while no phone is reported connected.
std::optional<device::DeviceFacts> connected_facts(SessionShared& shared);

}  // namespace tarnik::session
