#include "engine/session/closing.hpp"

#include <chrono>
#include <thread>

#include "engine/core/async/blocking.hpp"
#include "engine/device/reading/backup_run.hpp"
#include "engine/device/reading/run_folder_removal.hpp"
#include "engine/kept/lock.hpp"

namespace tarnik::session {

namespace {

constexpr int kSweepTries = 5;
constexpr auto kSweepPauseStep = std::chrono::milliseconds(100);

// What close_current took out of the slot and still has to dispose of.
Task<void> dispose(CopyState taken) {
  if (auto* read = taken.get<CopyState::Read>()) {
    co_await discard_read_copy(std::move(read->copy));
  } else if (auto* opened = taken.get<CopyState::Opened>()) {
    OpenedCopy copy = std::move(opened->copy);
    copy.store.reset();  // closes the store when this was the last reference
    if (copy.read && !copy.kept) co_await discard_read_copy(std::move(*copy.read));
  }
}

}  // namespace

namespace {

struct Taken {
  CopyState state;
  std::optional<core::async::TaskHandle<void>> task;
};

// Empties the slot under the reading lock and asks what it held to stop.
Taken empty_slot(SessionShared& shared, device::StopReason reason) {
  Taken taken;
  auto slot = shared.reading.lock();
  ++slot->reading_id;
  slot->channel.reset();
  slot->last_progress.reset();
  taken.state = std::exchange(slot->state, CopyState{});
  if (auto* checking = taken.state.get<CopyState::CheckingPassword>()) checking->cancel->store(true);
  if (auto* opening = taken.state.get<CopyState::OpeningKept>()) opening->cancel->store(true);
  if (auto* reading = taken.state.get<CopyState::Reading>()) reading->stop->request(reason);
  taken.task = std::exchange(slot->task, std::nullopt);
  return taken;
}

}  // namespace

Task<void> close_current(std::shared_ptr<SessionShared> shared, device::StopReason reason) {
  Taken taken = empty_slot(*shared, reason);
  if (taken.task) (void)co_await taken.task->join();  // a task that failed is waited for all the same
  co_await dispose(std::move(taken.state));
  co_await sweep_unkept(std::move(shared));
}

Task<void> discard_read_copy(ReadCopy copy) {
  std::filesystem::path folder = copy.index.run_folder;
  { ReadCopy dropped = std::move(copy); }
  auto look = [folder] { return kept::read_lock(folder).is<kept::LockState::Absent>(); };
  auto absent = co_await core::async::run_blocking(std::move(look));
  if (!absent || !*absent) co_return;  // a lock, or one that may be there: a kept copy
  (void)co_await device::remove_tree_with_retries(folder);
}

void sweep_unkept_blocking(const std::filesystem::path& work_area, std::mutex& work_lock) {
  std::lock_guard hold(work_lock);
  for (int attempt = 1; attempt <= kSweepTries; ++attempt) {
    if (device::remove_unkept_work_areas(work_area).clean) return;
    std::this_thread::sleep_for(attempt * kSweepPauseStep);
  }
}

Task<void> sweep_unkept(std::shared_ptr<SessionShared> shared) {
  auto sweep = [work_lock = shared->work_lock, work_area = shared->work_area] {
    sweep_unkept_blocking(work_area, *work_lock);
    return true;
  };
  (void)co_await core::async::run_blocking(std::move(sweep));  // a sweep that could not run: the next one tries
}

std::optional<device::DeviceFacts> connected_facts(SessionShared& shared) {
  auto watch = shared.watch.lock();
  if (!watch->facts) return std::nullopt;
  return device::clone_device_facts(*watch->facts);
}

}  // namespace tarnik::session
