// The command harness's shell: the real entry, setup, Session and dispatcher without a window, driven
// by JSON lines on standard input and answering with JSON lines on standard output.
//
// Lines in:
//   {"id": <any JSON>, "cmd": "<command>", "args": {...}}   a call; a channel argument is written as
//                                                          the page writes it, "tarnik-channel:<n>"
//   {"control": "exit"}                                     the exit event; the harness then ends (so
//                                                          does the end of its input)
//   {"control": "sqlite-memory"}                            asks whether SQLite uses the wiping methods
//   {"control": "page-load" | "close-requested" | "picker"} the window's events; answered
//                                                          {"event": "control-ignored"} while the
//                                                          program has no use for them
// Lines out:
//   {"id": .., "ok": <result>} / {"id": .., "error": "<sentence>"}
//   {"channel": n, "message": <json>, "index": i} and, when the program lets go, {"channel": n, "end": true, "index": count}
//   {"event": "ready"} once setup has finished; {"event": "notice", "title", "message"} for the
//   one-instance notice; {"event": "window", "label", "theme"} when the main window is made;
//   {"event": "sqlite-memory", "wiping": bool, "code": int}; {"event": "bad-line", "error": ..}.
#pragma once

#include <cstdio>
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

  // Writes one line and flushes it; safe from any thread.
  void write_line(const app::Json& line);

 private:
  void handle_line(app::App& app, const std::string& line, bool& exit);

  std::FILE* in_;
  std::FILE* out_;
  std::mutex out_mutex_;
  std::optional<app::TaskRuntime> runtime_;
};

}  // namespace tarnik::harness
