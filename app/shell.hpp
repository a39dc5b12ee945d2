// What the program needs of the window shell, and what the shell hands the program: a command call
// with its arguments and its answer, the page's channels, the shell's task runtime, the notice and
// the main window. The WebKitGTK layer and the command harness are the two shells.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/arguments.hpp"
#include "app/command_error.hpp"
#include "app/theme.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"

namespace tarnik::app {

struct WindowSettings;
class App;

// A channel the page registered: each message sent reaches the page as {message, index}, the index
// counting from 0; when the last reference goes, the shell sends {end: true, index: messages sent}.
// A send that cannot reach the page answers false and is otherwise ignored.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(std::string json) = 0;
};

// How a call is answered: once, with a JSON text, or rejected with one sentence (the shell sends it
// to the page as a JSON string).
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string sentence) = 0;
};

struct CommandCall {
  std::string name;
  Arguments arguments;
  std::shared_ptr<Reply> reply;
};

// What the folder picker gives: the chosen folder, none, or its failure.
using PickedFolder = Expected<std::optional<std::filesystem::path>, CommandError>;

// The main window as the commands reach it: its theme and colour, hiding it, and the folder picker
// over it. Any thread may call it; the shell does the window's work on its main thread.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Fixes the window's own theme to `theme`, so that it no longer follows the system's, and colours
  // the window and its web view with background_of(theme). Failures are ignored.
  virtual void set_theme(Theme theme) = 0;
  // Colours the window and its web view, fully opaque. Failures are ignored.
  virtual void set_background(Rgba colour) = 0;
  // The system's light or dark choice as the window sees it; none when it cannot tell.
  virtual std::optional<Theme> system_theme() = 0;
  // Hides the window. Failures are ignored.
  virtual void hide() = 0;
  // Shows the folder picker (folders only, one of them, making a new folder allowed, no title and
  // no message, floating, modal for this window) and waits until it is closed: the chosen folder,
  // none when it was closed without a choice, or the picker's failure (kind Picker). Never called on
  // the main thread.
  virtual PickedFolder pick_folder() = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Where task commands run: the shell's asynchronous runtime.
  virtual core::async::Executor task_executor() = 0;
  // The page's channel registered under `id`.
  virtual std::shared_ptr<Channel> channel(std::uint32_t id) = 0;
  // The one-instance notice: modal, returns when dismissed.
  virtual void show_notice(std::string_view title, std::string_view message) = 0;
  // Builds the main window from its settings, coloured for `theme` when one was saved.
  virtual Expected<void, core::IoError> create_main_window(const WindowSettings& settings,
                                                           std::optional<Theme> theme) = 0;
  // Runs the event loop: calls app.on_ready() once when ready (and ends with the code it gives, if
  // any), app.dispatch() for every permitted call,
  // and app.exit() at the exit event. Answers the process's exit code.
  virtual int run_event_loop(App& app) = 0;
  // The window labelled "main", when it exists and carries a web view; null otherwise. Looked up
  // afresh at every call.
  virtual std::shared_ptr<MainWindow> main_window() = 0;
  // Asks the event loop to end with `code`; such a request is never held, and the loop ends with
  // the exit event. False when the request cannot be delivered.
  virtual bool request_exit(int code) = 0;
};

}  // namespace tarnik::app
