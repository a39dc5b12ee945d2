#include "engine/session/leftovers.hpp"

#include <chrono>

#include "engine/core/async/blocking.hpp"
#include "engine/core/platform/paths.hpp"
#include "engine/device/reading/backup_run.hpp"
#include "engine/device/reading/run_folder_removal.hpp"
#include "engine/kept/work_area.hpp"
#include "engine/session/closing.hpp"
#include "engine/session/copies.hpp"
#include "engine/session/export_step.hpp"
#include "engine/session/placing_records.hpp"
#include "engine/transcript/partial_files.hpp"

namespace tarnik::session {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kGateLookPause = std::chrono::milliseconds(20);

void remove_marker(SessionShared& shared) { (void)shared.files->remove(shared.work_area / kMakingFilesMarker); }

// Kept copies older than the newest go; the newest is pruned to its lock, index and kept files.
// Nothing is done when the newest cannot be told (no listing, or a damaged lock listed first).
void sweep_old_kept_copies(const fs::path& work_area) {
  auto listed = kept::list_kept_copies(work_area);
  if (!listed || listed->empty()) return;
  const auto newest = listed->front().lock.sequence();
  if (!newest) return;
  for (const kept::KeptCopyListing& copy : *listed) {
    const auto sequence = copy.lock.sequence();
    if (!sequence) continue;  // damaged or unreadable: left as it is
    if (*sequence < *newest) (void)kept::remove_kept_copy_folder(copy.folder);
    else if (copy.lock.is<kept::LockState::Valid>()) kept::prune_kept_folder(copy.folder);
  }
}

// Removes the run folders without a lock; whether any of them is still there.
Task<bool> remove_unlocked_runs(fs::path work_area) {
  auto listed = kept::list_unlocked_runs(work_area);
  if (!listed) co_return listed.error().kind() != core::IoError::Kind::NotFound;
  bool left = false;
  for (fs::path& run : *listed) {
    device::TreeRemoval removal = co_await device::remove_tree_with_retries(std::move(run));
    left = left || !removal.gone;
  }
  co_return left;
}

Task<Leftovers> first_sweep(std::shared_ptr<SessionShared> shared) {
  Leftovers found;
  sweep_old_kept_copies(shared->work_area);

  auto unlocked = kept::list_unlocked_runs(shared->work_area);
  if (unlocked && !unlocked->empty()) {
    found.found = true;
    found.copy_left = co_await remove_unlocked_runs(shared->work_area);
  }

  // What an export or a copy placed before it was cut off, and what a clean-up was removing.
  const PlacingsSwept placings = finish_placings(*shared, SweepTold::page);
  found.found = found.found || placings.found;
  found.parts_left = placings.parts_left;

  // The partial files of no record; a record's is told by its record. While one of those stands, the
  // marker stays as the road to it, should its record be dropped unread.
  if (making_files_marker_stands(shared->work_area)) {
    const transcript::PartialFilesRemoval removal = remove_partial_files_of_no_record(*shared);
    found.found = found.found || removal.found;
    if (removal.all_gone && !removal.held) remove_marker(*shared);
    found.parts_left = found.parts_left || !removal.all_gone;
  }
  shared->first_sweep_done.store(true);
  co_return found;
}

// Takes the gate, looking for it until `limit` has passed; whether it was taken.
Task<bool> enter_gate_within(Gate& gate, core::async::Duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!gate.try_enter()) {
    if (Clock::now() >= deadline) co_return false;
    co_await core::async::sleep_for(kGateLookPause);
  }
  co_return true;
}

Task<Leftovers> reload_sweep(std::shared_ptr<SessionShared> shared) {
  {
    std::vector<device::DeviceSubscriber> dropped;
    auto watch = shared->watch.lock();
    dropped.swap(watch->subscribers);
  }
  const bool gate_held = co_await enter_gate_within(shared->gate, kReloadGateWait);
  struct Leave {
    Gate& gate;
    bool held;
    ~Leave() {
      if (held) gate.leave();
    }
  } leave{shared->gate, gate_held};

  forget_kept_key(*shared);

  Leftovers found;
  {
    auto slot = shared->reading.lock();
    const CopyState& state = slot->state;
    if (state.is<CopyState::Idle>()) co_return found;
    if (const auto* opened = std::get_if<CopyState::Opened>(&state.value)) found.ended = !opened->copy.kept;
    else found.ended = !state.is<CopyState::OpeningKept>();
  }
  co_await close_current(shared, device::StopReason::Stop);
  if (found.ended) {
    auto left = kept::list_unlocked_runs(shared->work_area);
    found.copy_left = !left || !left->empty();
  }
  co_return found;
}

// Closes what is open, then waits for the stopped exports and copies to end, so that what they had
// begun is gone before the sweep and the marker with it.
Task<bool> close_for_quit(std::shared_ptr<SessionShared> shared) {
  co_await close_current(shared, device::StopReason::Quit);
  const bool exports = co_await exports_ended(shared, core::async::Duration::max());
  const bool copies = co_await copies_ended(std::move(shared), core::async::Duration::max());
  co_return exports && copies;
}

}  // namespace

Task<Expected<Leftovers, SessionError>> sweep_leftovers(std::shared_ptr<SessionShared> shared) {
  if (!shared->leftovers_swept.exchange(true)) co_return co_await first_sweep(std::move(shared));
  co_return co_await reload_sweep(std::move(shared));
}

Task<Expected<void, SessionError>> shut_down(std::shared_ptr<SessionShared> shared, core::async::Duration limit) {
  shared->closing.store(true);
  stop_exports(*shared);
  stop_copies(*shared);
  const bool overflows = limit > Clock::time_point::max() - Clock::now();
  if (overflows) {
    co_await close_for_quit(shared);
  } else {
    // A close still running at the limit is cut off where it waits: what it took out of the slot is
    // dropped (keys zeroed, a store closed) and the sweep below takes what is on disk.
    (void)co_await core::async::with_time_limit(limit, close_for_quit(shared));
  }
  forget_kept_key(*shared);
  auto sweep = [shared] {
    sweep_work_area(*shared);
    return true;
  };
  if (!co_await core::async::run_blocking(std::move(sweep))) sweep_work_area(*shared);
  co_return Expected<void, SessionError>();
}

void sweep_work_area(SessionShared& shared) {
  std::lock_guard hold(*shared.work_lock);
  (void)device::remove_unkept_work_areas(shared.work_area);
  // Until this run's first sweep has finished, what an earlier run left is the next start's to tell:
  // its records and, when its marker stood as this run began, the partial files it points to.
  const bool earlier_told = shared.first_sweep_done.load();
  // A placing still under way is left to its own end.
  (void)finish_placings(shared, SweepTold::nobody, earlier_told ? SweepOf::all : SweepOf::this_process);
  if (!shared.placings.lock()->live.empty()) {
    // A placing still under way has its temporary files in the folder: the next launch looks.
    (void)write_making_files_marker(shared);
  } else if (!earlier_told && shared.marker_at_start.load()) {
    // The marker stays, and what it points to.
  } else if (shared.exports_made.load() || making_files_marker_stands(shared.work_area)) {
    auto making = shared.making.lock();
    const transcript::PartialFilesRemoval removal = remove_partial_files_of_no_record(shared);
    if (removal.all_gone && !removal.held) {
      if (making->count == 0) remove_marker(shared);
    } else {
      (void)write_making_files_marker(shared);  // the next launch tries again, or finds the record's
    }
  }
  {
    // Not while a record is being written into it.
    auto names = shared.placings.lock();
    (void)core::platform::remove_empty_folder(shared.work_area);  // only when empty: a kept copy keeps it
  }
}

void forget_kept_key(SessionShared& shared) {
  std::optional<KeptKey> dropped;
  auto key = shared.kept_key.lock();
  dropped = std::exchange(*key, std::nullopt);
}

}  // namespace tarnik::session
