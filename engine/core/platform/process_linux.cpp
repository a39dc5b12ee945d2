/*
 * Starts a child as leader of its own process group and later ends that whole group through the
 * one id. The id stays valid for signalling only until the child is reaped, so ending looks first,
 * kills second and reaps last.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "engine/core/platform/process.hpp"

extern char** environ;

namespace tarnik::core::platform {

std::optional<ProcessId> spawn_detached_group(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  std::vector<char*> args;
  // The pointers borrow the caller's strings, which must stay unchanged until posix_spawn returns.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&files) != 0) return std::nullopt;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&files);
    return std::nullopt;
  }
  sigset_t none;
  sigemptyset(&none);
  // Group 0 means the child's own id becomes the group's, which the negative id in
  // end_process_group relies on. The first failing step skips the spawn, but both objects are
  // still destroyed below.
  bool ready = posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawnattr_setpgroup(&attributes, 0) == 0 && posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
               posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK) == 0;
  pid_t child = -1;
  if (ready && posix_spawn(&child, args[0], &files, &attributes, args.data(), environ) != 0) child = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  if (child <= 0) return std::nullopt;
  return child;
}

GroupEnding end_process_group(ProcessId child) {
  pid_t reaped = 0;
  // WNOHANG gives 0 while the child still runs, which leads on to the kill.
  do reaped = ::waitpid(child, nullptr, WNOHANG);
  while (reaped < 0 && errno == EINTR);
  if (reaped == child) return GroupEnding::already_exited;
  // Not yet reaped, so the group's id is still this child's and cannot name anyone else's.
  (void)::kill(-child, SIGKILL);
  do reaped = ::waitpid(child, nullptr, 0);
  while (reaped < 0 && errno == EINTR);
  return GroupEnding::killed;
}

std::vector<std::string> keep_awake_command() {
  // The id is taken in this process, so tail watches the caller.
  return {"/usr/bin/systemd-inhibit", "--what=idle:sleep", "--mode=block", "/usr/bin/tail",
          "--pid=" + std::to_string(::getpid()), "-f", "/dev/null"};
}

void end_this_process_now(int code) { ::_exit(code); }

}  // namespace tarnik::core::platform
