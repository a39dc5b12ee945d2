// quit: the page's own way out. It never rejects: the close guard goes off, the window is hidden,
// the Session is shut down (its step keeps to a limit of its own), and the event loop is asked to
// end with code 0, which no close hold stops.
#include "app/command_steps.hpp"
#include "app/shell.hpp"
#include "engine/core/platform/process.hpp"
#include "engine/session/leftovers.hpp"

namespace tarnik::app::commands {

core::async::Task<Answer> quit(const ArgumentReader&, App& app) {
  app.state().close_guard.store(false, std::memory_order_seq_cst);
  if (auto window = app.shell().main_window()) window->hide();
  // The step closes what is open within its own limit; a Session that has ended, or a step that
  // failed, does not stop the exit.
  auto step = [](std::shared_ptr<session::SessionShared> shared) { return session::shut_down(std::move(shared)); };
  auto pending = run_session_step(app, std::move(step));
  (void)co_await std::move(pending);
  if (!app.shell().request_exit(0)) {
    // The loop cannot be reached: the exit's own clean-up, then the process ends at once.
    app.exit();
    core::platform::end_this_process_now(0);
  }
  co_return "null";
}

}  // namespace tarnik::app::commands
