// The copies of made files that save_files writes into a folder the user picked. They run on the
// window's runtime, not the engine's: the Session only counts them and holds the switch that stops
// them, so that the end of the program stops them and waits for them before it sweeps.
#pragma once

#include <chrono>
#include <memory>

#include "engine/core/async/task.hpp"
#include "engine/core/async/time.hpp"
#include "engine/session/session.hpp"

namespace tarnik::session {

// A copy begins: counted until its end_copy. False once copies are stopped: it must not begin.
bool begin_copy(SessionShared& shared);
void end_copy(SessionShared& shared);

// For good: no copy begins from now on, and one under way hears `copies_stop` (it writes no further
// file and removes what it had placed).
void stop_copies(SessionShared& shared);
bool copies_stopped(SessionShared& shared);

// Waits until no copy is under way, at most `limit`; whether none is.
Task<bool> copies_ended(std::shared_ptr<SessionShared> shared, core::async::Duration limit);
// The same on the calling thread, for the program's end, which waits at most kCopiesStopLimit.
inline constexpr auto kCopiesStopLimit = std::chrono::seconds(2);
bool wait_for_copies(SessionShared& shared, core::async::Duration limit);

}  // namespace tarnik::session
