// The shell of the program while it has no window: it runs setup, serves no page, and waits for
// SIGINT or SIGTERM, then runs the exit. The signals must be blocked in every thread (block them
// before anything starts one) so that the wait receives them.
#pragma once

#include <signal.h>

#include <optional>

#include "app/shell.hpp"
#include "app/task_runtime.hpp"

namespace tarnik::app {

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(sigset_t stop_signals) : stop_signals_(stop_signals) {}

  core::async::Executor task_executor() override { return runtime_->executor(); }
  std::shared_ptr<Channel> channel(std::uint32_t id) override;
  void show_notice(std::string_view title, std::string_view message) override;
  Expected<void, core::IoError> create_main_window(const WindowSettings& settings, std::optional<Theme> theme) override;
  int run_event_loop(App& app) override;
  std::shared_ptr<MainWindow> main_window() override { return nullptr; }
  bool request_exit(int code) override;

 private:
  sigset_t stop_signals_;
  std::optional<TaskRuntime> runtime_;
};

}  // namespace tarnik::app
