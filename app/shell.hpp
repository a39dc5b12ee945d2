// What the program needs of the window shell, and what the shell hands the program: a command call
// with its arguments and its answer, the page's channels, the shell's task runtime, the notice and
// the main window. The WebKitGTK layer and the command harness are the two shells.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/arguments.hpp"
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
};

}  // namespace tarnik::app
