/*
 * Runs an X server for as long as the object lives and finds windows on it. The constructor starts
 * Xvfb with the write end of a pipe and reads back the display number the server chose;
 * visible_window() then runs xdotool against that display. A failed start leaves display_ empty
 * with the reason in why_, and searches then return at once.
 */
#include "tests/support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/command.hpp"

extern char** environ;

namespace tarnik::test_support {

namespace {
constexpr char kXvfb[] = "/usr/bin/Xvfb";
}

XvfbDisplay::XvfbDisplay() {
  if (::access(kXvfb, X_OK) != 0) {
    why_ = std::string(kXvfb) + " is not installed (scripts/setup installs it)";
    return;
  }
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    why_ = std::string("no pipe: ") + std::strerror(errno);
    return;
  }
  // Xvfb writes the display number it took to descriptor 3 once it accepts clients.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy at descriptor 3 stays open in Xvfb, while the pipe's own two descriptors close there
  // through O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {kXvfb, "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                   "-noreset"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid_, kXvfb, &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (spawned != 0) {
    pid_ = -1;
    ::close(pipe[0]);
    why_ = std::string("Xvfb could not be started: ") + std::strerror(spawned);
    return;
  }
  std::string number;
  pollfd wait{pipe[0], POLLIN, 0};
  // The number comes byte by byte up to its line end, and the 10 s apply to each wait. The parent
  // has closed its write end, so if Xvfb dies the read returns 0 and the loop ends early.
  while (::poll(&wait, 1, 10000) > 0) {
    char c = 0;
    if (::read(pipe[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(pipe[0]);
  if (number.empty()) {
    why_ = "Xvfb started but named no display within 10 s";
    return;
  }
  display_ = ":" + number;
}

std::string XvfbDisplay::visible_window(const std::string& title_pattern, std::chrono::milliseconds patience) const {
  if (display_.empty()) return {};
  // The pattern goes to the shell in single quotes; a quote inside it is closed, escaped and reopened.
  std::string quoted = "'";
  // A title such as it's becomes 'it'\''s'.
  for (char c : title_pattern) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const std::string search = "DISPLAY=" + display_ + " /usr/bin/xdotool search --onlyvisible --name " + quoted + " 2>/dev/null";
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const auto found = run_command(search).output;
    // Only the first line of the output, the first id, is returned; without a line end, find gives
    // npos and substr takes it all.
    if (const auto end = found.find('\n'); end != 0 && !found.empty()) return found.substr(0, end);
    // Checked after the search, so even a patience of zero gets one look.
    if (std::chrono::steady_clock::now() >= until) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

XvfbDisplay::~XvfbDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tarnik::test_support
