/*
 * Starts a program joined to the test by a socket pair and looks after both the near end and the
 * child process. A pid_ or socket_ of -1 means there is nothing left to kill, reap or close.
 */
#include "tests/support/peer_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

extern char** environ;

namespace tarnik::test_support {

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 3);  // dup2 clears close-on-exec on the copy
  if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
    pid_ = -1;
    ::close(ends[0]);
  } else {
    socket_ = ends[0];
  }
  // The test keeps no copy of the far end; otherwise it would see no end of stream when the
  // program exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
}

PeerProcess::~PeerProcess() {
  if (socket_ >= 0) ::close(socket_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int PeerProcess::take_socket() { return std::exchange(socket_, -1); }

int PeerProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t waited = ::waitpid(pid_, &status, 0);
  // The id is reaped and may be reused, so the destructor must not signal it.
  pid_ = -1;
  if (waited < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tarnik::test_support
