// The application frame: the state it keeps for the life of the process, the setup step, the
// command dispatcher's entry and the exit, and the program's entry.
//
// Start-up: program_main installs SQLite's wiping memory methods before anything else, then run
// builds the compiled-in context on a start-up thread with an 8 MiB stack and hands the App to the
// shell's event loop. When the loop is ready the shell calls App::setup once: the one-instance lock,
// the app data folder's paths, the saved theme, the Downloads folder, the engine settings, the work
// folder, the Session with its device watch task, and the main window.
#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/app_config.hpp"
#include "app/instance_lock.hpp"
#include "app/shell.hpp"
#include "app/theme.hpp"
#include "engine/core/guarded.hpp"
#include "engine/core/io_error.hpp"
#include "engine/device/watch/engine_config.hpp"
#include "engine/session/session.hpp"

namespace tarnik::app {

// Where setup looks, for the command harness: each set value replaces what setup would find itself.
// The real program sets none, unless a test or the demo points it at another usbmuxd.
struct SetupOptions {
  std::optional<std::filesystem::path> app_data;
  std::optional<std::filesystem::path> downloads;
  std::optional<asio::ip::tcp::endpoint> usbmuxd_address;  // usbmuxd over TCP
  std::optional<std::string> usbmuxd_socket;               // usbmuxd on a local socket of its own
};

// The application state the shell keeps for the process's life, reached by commands and events.
struct AppState {
  std::atomic<bool> close_guard{false};  // the page wants a close or quit asked first
  core::Guarded<std::optional<InstanceLockFile>> instance_lock;
  std::unique_ptr<session::Session> session;  // set once by setup, before any command arrives
  core::Guarded<std::optional<Theme>> saved_theme;
  std::filesystem::path app_data;
  session::Gate save_turn;  // held by one save_files from its picker to the end of its copy
};

// The two paths made from the app data folder.
struct AppPaths {
  std::filesystem::path work;
  std::filesystem::path theme;
};
AppPaths app_paths(const std::filesystem::path& app_data);

// The engine settings setup gives the Session; `options` gives only where usbmuxd is.
device::EngineConfig make_engine_config(const AppPaths& paths, const std::filesystem::path& downloads,
                                        const SetupOptions& options);

enum class SetupEnd {
  Ready,          // the Session runs and the window is made
  OtherInstance,  // another instance holds the lock: nothing was touched; the process leaves with 0
};

class App {
 public:
  App(Shell& shell, const AppContext& context, SetupOptions options)
      : shell_(shell), context_(context), options_(std::move(options)) {}

  // Runs on the shell's main thread once the event loop is ready. A failure is fatal to the run.
  Expected<SetupEnd, core::IoError> setup();
  // What the shell calls when its loop is ready: setup, and for its two ends the exit code the
  // process leaves with: 0 after the notice and its log line when another instance runs, 1 after
  // the error's text on standard error when setup failed. None: the run goes on.
  std::optional<int> on_ready();
  // Finds the command and answers it or starts its task; false when no command has the name.
  bool dispatch(CommandCall call);
  // The exit event: the kept copy's key wiped, the work area swept, the lock let go and the app data
  // folder removed when empty. The Session's threads go on; a shell whose process leaves right
  // after calls only this.
  void exit_event();
  // For shells that go on running: the Session ended (its threads joined), then the exit event. The
  // shell's own tasks go after this and before the App: one may still wait on a step, holding a
  // strand of the Session's runtime, which goes with the App.
  void exit();

  AppState& state() { return state_; }
  const AppContext& context() const { return context_; }
  Shell& shell() { return shell_; }

 private:
  Shell& shell_;
  const AppContext& context_;
  SetupOptions options_;
  AppState state_;
};

// Builds the context and runs the shell's event loop; answers the exit code. A second instance ends
// here with 0 after the notice; a failed setup ends with 1 after its text on standard error.
int run(Shell& shell, SetupOptions options = {});

// The program's entry: SQLite's memory methods first, then run.
int program_main(Shell& shell, SetupOptions options = {});

}  // namespace tarnik::app
