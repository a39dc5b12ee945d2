/*
 * Starts the daemon for a test and stops it again, or records why the test has to be skipped. The
 * constructor goes through its conditions in order: the private namespace, the installed program,
 * a socket nobody answers yet, then the start and the wait for an answer. The first one that fails
 * leaves its reason in why_not_. pid_ is positive only while there is a child left to reap, and
 * the destructor relies on that.
 */
#include "tests/support/usbmuxd_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnik::test_support {
namespace {

constexpr char kDaemonProgram[] = "/usr/sbin/usbmuxd";
constexpr auto kWaitStep = std::chrono::milliseconds(50);
constexpr int kWaitSteps = 100;        // 5 s for the daemon to end
constexpr int kStartWaitSteps = 1200;  // 60 s for its socket to answer on a loaded machine

// Whether `pid` has ended within the wait, reaping it when it has.
bool ended_within(pid_t pid, int steps, int* status) {
  for (int i = 0; i < steps; ++i) {
    // WNOHANG makes waitpid return 0 while the process still runs, so each round is one quick look
    // followed by a 50 ms sleep.
    if (::waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(kWaitStep);
  }
  return false;
}

}  // namespace

bool unix_socket_answers(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit with its closing zero byte, so one that fills sun_path exactly is refused
  // too.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}

std::string outside_private_run() {
  const char* private_run = std::getenv("TARNIK_PRIVATE_RUN");
  if (private_run != nullptr && std::string_view(private_run) == "1") return "";
  const char* why = std::getenv("TARNIK_PRIVATE_RUN_WHY");
  return std::string("the test takes ") + kUsbmuxdDaemonSocket + " only in a private namespace (tests/support/private-run): " +
         (why ? why : "it was not started through it");
}

UsbmuxdDaemon::UsbmuxdDaemon() {
  why_not_ = outside_private_run();
  if (!why_not_.empty()) return;
  if (::access(kDaemonProgram, X_OK) != 0) {
    why_not_ = std::string(kDaemonProgram) + " is not installed (scripts/setup installs it)";
    return;
  }
  // Must come before the start: otherwise an answer from another process would be taken for the
  // new daemon's.
  if (unix_socket_answers(kUsbmuxdDaemonSocket)) {
    why_not_ = std::string("something already answers at the private ") + kUsbmuxdDaemonSocket;
    return;
  }
  std::vector<char*> argv = {const_cast<char*>("usbmuxd"), const_cast<char*>("-f"), const_cast<char*>("-v"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int spawned = ::posix_spawn(&pid_, kDaemonProgram, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the message is made from that and not from
  // errno.
  if (spawned != 0) {
    pid_ = -1;
    why_not_ = std::string("cannot start ") + kDaemonProgram + ": " + std::strerror(spawned);
    return;
  }
  for (int i = 0; i < kStartWaitSteps; ++i) {
    if (unix_socket_answers(kUsbmuxdDaemonSocket)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process has been reaped and its id may be given to another one, so the destructor must
      // not signal it.
      pid_ = -1;
      why_not_ = "usbmuxd ended before its socket answered (wait status " + std::to_string(status) + ")";
      return;
    }
    std::this_thread::sleep_for(kWaitStep);
  }
  // pid_ is kept here: the daemon still runs and the destructor has to stop it.
  why_not_ = std::string("usbmuxd started but its socket did not answer within 60 s");
}

UsbmuxdDaemon::~UsbmuxdDaemon() {
  // Also keeps kill() from getting -1, which would signal every process the user may signal.
  if (pid_ <= 0) return;
  int status = 0;
  ::kill(pid_, SIGTERM);
  if (ended_within(pid_, kWaitSteps, &status)) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

}  // namespace tarnik::test_support
