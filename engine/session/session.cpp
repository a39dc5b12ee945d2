#include "engine/session/session.hpp"

#include <chrono>
#include <thread>
#include <type_traits>
#include <variant>

#include "engine/core/async/spawn.hpp"
#include "engine/device/watch/watch_loop.hpp"
#include "engine/session/clean_up.hpp"
#include "engine/session/export_step.hpp"

namespace tarnik::session {

namespace {
constexpr auto kWatchUnwindLimit = std::chrono::seconds(2);
}  // namespace

SessionShared::SessionShared(EngineConfig config, core::async::Executor runtime)
    : device::WatchShared(std::move(config)),
      work_area(this->config.work_dir),
      work_lock(std::make_shared<std::mutex>()),
      runtime(std::move(runtime)) {
  marker_at_start = making_files_marker_stands(work_area);
  // The watch and clean-up judge a trust by the same host id.
  made_trust_host_id = [this](const std::string& udid) { return session::made_trust_host_id(*this, udid); };
}

bool closing_would_lose_work(SessionShared& shared) {
  auto slot = shared.reading.lock();
  return std::visit(
      [](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, CopyState::Reading> || std::is_same_v<T, CopyState::CheckingPassword> ||
                      std::is_same_v<T, CopyState::Read>)
          return true;
        else if constexpr (std::is_same_v<T, CopyState::Opened>)
          return !held.copy.kept;
        else
          return false;  // Idle, OpeningKept
      },
      slot->state.value);
}

std::optional<MadeExport> last_export(SessionShared& shared) {
  auto exports = shared.exports.lock();
  if (exports->empty()) return std::nullopt;
  return exports->back();
}

Session::Session(EngineConfig config) {
  shared_ = std::make_shared<SessionShared>(std::move(config), runtime_.executor());
  {
    auto watch = shared_->watch.lock();
    watch->watcher_started = true;
    watch_task_ = core::async::spawn(shared_->runtime, device::watch_devices(shared_, shared_->runtime));
  }
}

Session::~Session() { end(); }

void Session::end() {
  if (ended_.exchange(true)) return;
  shared_->closing.store(true);
  shared_->wake.notify();  // a watch task in its pause sees `closing` at once
  // An export's blocking work would hold up the runtime's end until its files were written.
  (void)stop_exports_and_wait(*shared_);
  if (watch_task_) {
    watch_task_->abort();  // one in the middle of a pass is cut off where it waits
    const auto limit = std::chrono::steady_clock::now() + kWatchUnwindLimit;
    while (!watch_task_->is_finished() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    watch_task_.reset();  // its strand belongs to the runtime
  }
  // A reading task's handle left in the slot (a finished reading whose copy stays open, say) also
  // belongs to the runtime: it is let go, and a task still running is cut off, before the runtime.
  std::optional<core::async::TaskHandle<void>> reading_task;
  {
    auto slot = shared_->reading.lock();
    reading_task = std::move(slot->task);
    slot->task.reset();
  }
  if (reading_task) {
    reading_task->abort();
    const auto limit = std::chrono::steady_clock::now() + kWatchUnwindLimit;
    while (!reading_task->is_finished() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reading_task.reset();
  }
  runtime_.stop();
}

}  // namespace tarnik::session
