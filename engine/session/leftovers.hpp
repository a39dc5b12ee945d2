// The edges of a run: what an earlier run left, what a reloaded page had open, quitting, and the
// sweep at exit. Nothing read from the phone outlives the run unless it was kept.
//
// The first sweep_leftovers of a process removes what a crash left: run folders without a lock,
// kept copies older than the newest, the sets of files an export or a saved copy was placing (as
// their records tell, placing_records.hpp), a clean-up's removals cut short, and (when the
// "making-files" marker is there) partial output files in the Downloads folder that no record
// names as its own. A later call means the page was loaded again: the old page's device
// subscribers go, the kept copy's password is forgotten, and whatever it had open is closed as Stop
// closes it.
#pragma once

#include <memory>

#include "engine/core/async/task.hpp"
#include "engine/core/async/time.hpp"
#include "engine/core/expected.hpp"
#include "engine/session/session.hpp"
#include "engine/session/session_error.hpp"

namespace tarnik::session {

// How long a reloaded page's recovery waits for a kept-copy operation to let go of the gate.
inline constexpr auto kReloadGateWait = std::chrono::seconds(30);
// The quit command's limit for closing the current reading or copy and ending the exports under way.
inline constexpr auto kQuitLimit = std::chrono::seconds(3);

struct Leftovers {
  bool found = false;       // the first call found what an earlier run left
  bool copy_left = false;   // some of the encrypted copy is still in the work area
  bool parts_left = false;  // a partial output file could not be removed
  bool ended = false;       // a later call closed a reading, or an unkept copy, of the old page
  bool operator==(const Leftovers&) const = default;
};

// The step of `recover_leftovers`. Never fails.
Task<Expected<Leftovers, SessionError>> sweep_leftovers(std::shared_ptr<SessionShared> shared);

// The step of `quit`: sets `closing` (no export starts from then on) and stops the exports and the
// copies under way (no copy begins either), closes the current reading or copy and waits for those
// exports and copies to end, within `limit`
// (abandoning the close after it), forgets the kept key and runs the exit sweep. Never fails.
Task<Expected<void, SessionError>> shut_down(std::shared_ptr<SessionShared> shared,
                                             core::async::Duration limit = kQuitLimit);

// The exit sweep, on the calling thread, holding the work-area lock: unlocked run folders go, then
// the placing records no call of this process still holds are finished, then partial output files
// that no record names when an export ran or the marker is there (the marker is written again when
// some are left, a record's among them, or when a placing is still under way), then the work folder
// itself when it is empty. Until this run's first sweep has finished, an earlier run's records are
// left as they are, and so are the marker and the partial files when the marker stood as the run
// began: the next start tells of them. Never fails.
void sweep_work_area(SessionShared& shared);

// Takes the kept key out of the Session and drops it, which zeroes it.
void forget_kept_key(SessionShared& shared);

}  // namespace tarnik::session
