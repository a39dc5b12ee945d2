// The real shell (shell-probe) as the window benchmarks drive it: started on a display with a home
// folder of its own and the simulated phone's usbmuxd port, answering scripts run in its page.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tools/command-harness/harness_process.hpp"

namespace tarnik::bench {

struct ShellProbe {
  ShellProbe(const std::string& program, const std::string& display, const std::filesystem::path& home,
             std::uint16_t port)
      : process({program, "--data-dir", (home / "data").string(), "--downloads", (home / "Downloads").string(),
                 "--usbmuxd", "127.0.0.1:" + std::to_string(port)},
                home / "probe.err",
                {{"DISPLAY", display}, {"HOME", home.string()}, {"DBUS_SESSION_BUS_ADDRESS", ""}, {"GTK_THEME", ""}}) {}

  // The next event line of that name, within `limit`.
  std::optional<harness::Json> event(const std::string& name,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return process.next([&](const harness::Json& l) { return l.is_object() && l.value("event", "") == name; }, limit);
  }
  // Runs `body` in the page as an async function: its value, or {"error": text}.
  harness::Json eval(const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const int id = ++calls;
    process.send(harness::Json{{"id", id}, {"eval", body}});
    auto line = process.next(
        [&](const harness::Json& l) { return l.is_object() && l.contains("id") && l["id"] == id; }, limit);
    if (!line) return harness::Json{{"error", "no answer"}};
    return line->contains("error") ? harness::Json{{"error", (*line)["error"]}} : (*line)["ok"];
  }
  void stop() {
    ::kill(process.pid(), SIGTERM);
    process.wait();
  }

  harness::HarnessProcess process;
  int calls = 0;
};

}  // namespace tarnik::bench
