#include "app/headless_shell.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "app/app.hpp"

namespace tarnik::app {

namespace {

// No page is shown, so nothing reaches one.
class NoPageChannel final : public Channel {
 public:
  bool send(std::string) override { return false; }
};

}  // namespace

std::shared_ptr<Channel> HeadlessShell::channel(std::uint32_t) { return std::make_shared<NoPageChannel>(); }

void HeadlessShell::show_notice(std::string_view title, std::string_view message) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(message.size()),
               message.data());
}

Expected<void, core::IoError> HeadlessShell::create_main_window(const WindowSettings&, std::optional<Theme>) {
  return {};
}

// The loop waits for a stop signal; one sent to the process ends it like a signal from outside.
bool HeadlessShell::request_exit(int) { return ::kill(::getpid(), SIGTERM) == 0; }

int HeadlessShell::run_event_loop(App& app) {
  runtime_.emplace();
  if (auto code = app.on_ready()) {
    runtime_.reset();
    return *code;
  }
  int received = 0;
  while (sigwait(&stop_signals_, &received) != 0) {
  }
  app.exit();
  runtime_.reset();
  return 0;
}

}  // namespace tarnik::app
