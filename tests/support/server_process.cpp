/*
 * Runs a child program with its output and errors on one pipe and reads that pipe under time
 * limits. wait_for_line and finish both draw on read_more, which appends to printed_; nothing is
 * removed from it, so finish also returns lines already searched.
 */
#include "tests/support/server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnik::test_support {

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const std::string& stdin_path) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  // The copies at 1 and 2 lose close-on-exec, so the child keeps only those. The parent closes its
  // own write end below; left open, it would keep read from ever reporting the end.
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
  if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
    pid_ = -1;
    ::close(pipe_ends[0]);
  } else {
    output_ = pipe_ends[0];
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) ::close(output_);
}

bool ServerProcess::read_more(std::chrono::milliseconds limit) {
  if (output_ < 0) return false;
  pollfd ready{output_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buffer[4096];
  ssize_t n = ::read(output_, buffer, sizeof buffer);
  if (n <= 0) {
    ::close(output_);
    output_ = -1;
    return false;
  }
  printed_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> ServerProcess::wait_for_line(std::string_view marker, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // With "ab\ncd" printed, end is 2 and scanned_ becomes 3; "cd" is not looked at until its
    // newline arrives.
    for (std::size_t end; (end = printed_.find('\n', scanned_)) != std::string::npos; scanned_ = end + 1) {
      std::string line = printed_.substr(scanned_, end - scanned_);
      if (line.find(marker) != std::string::npos) {
        // The return skips the loop's own step; without this the next call would find the same
        // line again.
        scanned_ = end + 1;
        return line;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_more(left)) return std::nullopt;
  }
}

std::string ServerProcess::finish(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_more(left)) break;
  }
  // An exited child keeps its pid until waitpid, so the kill cannot hit another process. Clearing
  // pid_ then keeps the destructor from signalling a reused pid.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return printed_;
}

}  // namespace tarnik::test_support
