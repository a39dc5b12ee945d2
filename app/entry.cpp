/*
 * Gives SQLite its memory methods first, before an App exists, then builds context and App on the
 * calling thread and returns the event loop's result.
 */
#include <cstdio>

#include "app/app.hpp"
#include "app/page_assets.hpp"
#include "engine/core/sqlite_memory.hpp"

namespace tarnik::app {

int run(Shell& shell, SetupOptions options) {
  const AppContext context = build_app_context_on_startup_thread(embedded_page_files());
  App app(shell, context, std::move(options));
  return shell.run_event_loop(app);
}

int program_main(Shell& shell, SetupOptions options) {
  core::install_sqlite_memory();
  return run(shell, std::move(options));
}

}  // namespace tarnik::app
