#include "engine/session/session.hpp"

#include "engine/core/async/spawn.hpp"
#include "engine/device/watch_loop.hpp"

namespace tarnik::session {

SessionShared::SessionShared(EngineConfig config, core::async::Executor runtime)
    : device::SessionShared(std::move(config)),
      work_area(this->config.work_dir),
      work_lock(std::make_shared<std::mutex>()),
      runtime(std::move(runtime)) {}

Session::Session(EngineConfig config) {
  runtime_.emplace();
  shared_ = std::make_shared<SessionShared>(std::move(config), runtime_->executor());
  {
    auto watch = shared_->watch.lock();
    watch->watcher_started = true;
    core::async::spawn(shared_->runtime, device::watch_devices(shared_, shared_->runtime));
  }
}

Session::~Session() { end(); }

void Session::end() {
  if (!runtime_) return;
  shared_->closing.store(true);
  shared_->wake.notify();  // a watch task in its pause sees `closing` at once
  runtime_.reset();
}

}  // namespace tarnik::session
