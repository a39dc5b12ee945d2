// The command harness's shell: the real entry, setup, Session and dispatcher without a window, driven
// by JSON lines on standard input and answering with JSON lines on standard output.
//
// Lines in:
//   {"id": <any JSON>, "cmd": "<command>", "args": {...}}   a call; a channel argument is written as
//                                                          the page writes it, "tarnik-channel:<n>"
//   {"control": "exit"}                                     the exit event; the harness then ends (so
//                                                          does the end of its input)
//   {"control": "sqlite-memory"}                            asks whether SQLite uses the wiping methods
//   {"control": "picker", "folder": "<path>" | null}       the next answer of the folder picker: a
//   {"control": "picker", "error": "<text>"}               folder, closed without a choice, or failed;
//                                                          answers are queued until the picker shows
//   {"control": "no-window"}                               the main window goes (a later picker or
//                                                          window call finds none)
//   {"control": "page-load" | "close-requested"}           the window's events; answered
//                                                          {"event": "control-ignored"} while the
//                                                          program has no use for them
// Lines out:
//   {"id": .., "ok": <result>} / {"id": .., "error": "<sentence>"}
//   {"channel": n, "message": <json>, "index": i} and, when the program lets go, {"channel": n, "end": true, "index": count}
//   {"event": "ready"} once setup has finished; {"event": "notice", "title", "message"} for the
//   one-instance notice; {"event": "window", "label", "theme"} when the main window is made;
//   {"event": "sqlite-memory", "wiping": bool, "code": int}; {"event": "bad-line", "error": ..};
//   the main window's calls: {"event": "window-theme", "theme"}, {"event": "window-background",
//   "colour": "#RRGGBB"}, {"event": "window-hidden"}, {"event": "picker"} when the picker shows;
//   {"event": "exit-requested", "code"} when the program asks the loop to end (it then ends).
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/shell.hpp"
#include "app/task_runtime.hpp"

namespace tarnik::harness {

class HarnessShell final : public app::Shell {
 public:
  explicit HarnessShell(std::FILE* in = stdin, std::FILE* out = stdout) : in_(in), out_(out) {}

  core::async::Executor task_executor() override { return runtime_->executor(); }
  std::shared_ptr<app::Channel> channel(std::uint32_t id) override;
  void show_notice(std::string_view title, std::string_view message) override;
  Expected<void, core::IoError> create_main_window(const app::WindowSettings& settings,
                                                   std::optional<app::Theme> theme) override;
  int run_event_loop(app::App& app) override;
  std::shared_ptr<app::MainWindow> main_window() override;
  bool request_exit(int code) override;

  // Writes one line and flushes it; safe from any thread.
  void write_line(const app::Json& line);
  // The same for a line that is JSON text already (without its line break), or is these three
  // pieces of it one after the other.
  void write_text(std::string line);
  void write_parts(std::string_view head, std::string_view body, std::string_view tail);

 private:
  using PickerAnswer = app::PickedFolder;
  class Window;

  void handle_line(app::App& app, const std::string& line, bool& exit);
  // The picker's next queued answer, waiting for one; closed without a choice once the loop ends.
  PickerAnswer next_picker_answer();

  std::FILE* in_;
  std::FILE* out_;
  std::mutex out_mutex_;
  std::optional<app::TaskRuntime> runtime_;
  int wake_fd_ = -1;  // written by request_exit to end the loop's wait

  std::mutex mutex_;  // guards what follows
  std::condition_variable picker_answered_;
  std::deque<PickerAnswer> picker_answers_;
  bool window_gone_ = false;
  bool ending_ = false;
};

}  // namespace tarnik::harness
