// Processes: child processes that run beside this program and are ended as a group (started with
// the standard streams on the null device, in a process group of their own, never waited on until
// they are ended), and this program's own immediate end.
//
// Linux edition: posix_spawn with POSIX_SPAWN_SETPGROUP and an empty signal mask; ending is
// waitpid without waiting, then SIGKILL to the group and waitpid; the immediate end is _exit. The
// program that keeps the computer awake is the login manager's inhibitor:
//   systemd-inhibit --what=idle:sleep --mode=block /usr/bin/tail --pid=<our process id> -f /dev/null
// whose inhibition lasts as long as it does, and which ends by itself when this program ends.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnik::core::platform {

// A child's process id, which is also its group's.
using ProcessId = pid_t;

// Starts `argv` (argv[0] an absolute path, not looked up) with standard input, output and error on
// the null device, in a new process group led by the child, with no signal blocked. Nothing when it
// cannot be started (an empty `argv` included).
std::optional<ProcessId> spawn_detached_group(const std::vector<std::string>& argv);

// How end_process_group found the child.
enum class GroupEnding {
  already_exited,  // it had exited by itself: reaped, no signal sent
  killed,          // its process group was sent SIGKILL (a failure is ignored), then it was reaped
};
// Ends the group `child` leads, started by spawn_detached_group and not ended before, and reaps the
// child. Retries calls the system interrupts.
GroupEnding end_process_group(ProcessId child);

// Ends this process at once with `code`: no exit handlers, no static destructors, no stream
// flushing. For when the orderly way out cannot be reached and what must be cleaned has been.
[[noreturn]] void end_this_process_now(int code);

// The command that keeps the computer from idling and sleeping for as long as it runs, and that
// ends by itself when this process ends.
std::vector<std::string> keep_awake_command();

}  // namespace tarnik::core::platform
