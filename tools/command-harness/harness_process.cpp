/*
 * Runs a child program and talks to it in lines over two pipes, with its error output going to a
 * file. send() writes to its input; read_more() collects output in buffer_ and moves finished
 * lines to unread_, from which next_text() takes them raw and next() takes them parsed. Lines that
 * next() parsed but did not want stay in pending_ for its later calls. status_ is set once the
 * child has been reaped, and from then on its process id is not signalled or waited for again.
 */
#include "tools/command-harness/harness_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tarnik::harness {

HarnessProcess::HarnessProcess(const std::vector<std::string>& argv, const std::filesystem::path& error_file,
                               const std::map<std::string, std::string>& environment) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  if (::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  // Room for a long answer line in one go: 4 MiB where the system allows a pipe that large, else
  // the most it allows without privilege (less only costs time).
  if (::fcntl(from_child[0], F_SETPIPE_SZ, 4 << 20) < 0) (void)::fcntl(from_child[0], F_SETPIPE_SZ, 1 << 20);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : environment) {
    // An empty value takes the variable out of the child's environment, so a variable cannot be
    // set to an empty string this way.
    if (value.empty()) env.erase(name);
    else env[name] = value;
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  // These pointers lead into the strings of env_text, which must not grow or change until the
  // child is started; the same holds for argv_copy.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies at 0 and 1 stay open in the child, while the pipe descriptors themselves close
  // there through O_CLOEXEC. The child therefore holds no write end of its own input, and
  // close_input() can give it an end of file.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn does not search PATH, so argv must not be empty and its first entry has to be a
  // path to the program.
  int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
  }
}

HarnessProcess::~HarnessProcess() {
  if (in_ >= 0) ::close(in_);
  // With status_ set the child is already reaped and its id may belong to another process, so it
  // is neither killed nor waited for.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
}

void HarnessProcess::send(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  // A pipe may take only part of a long line, so the rest is offered again until nothing is left.
  while (left > 0) {
    ssize_t n = ::write(in_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the harness does not take input");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void HarnessProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  // Marks the descriptor as closed, so that neither a second call nor the destructor closes a
  // number that may be in use again.
  in_ = -1;
}

// Does one wait and at most one successful read. True means the caller may look again, though not
// that a whole line has come; false means the output has ended, the time is up or the wait failed.
bool HarnessProcess::read_more(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{out_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  if (ready <= 0) return ready < 0 && errno == EINTR;
  // Read straight into the buffer: as much as it has room for, and at least as much as it holds
  // already (64 KiB at the least), so that a line of megabytes comes in a few reads.
  const std::size_t kept = buffer_.size();
  // With an empty new buffer the room is 64 KiB; with 1 MiB held and no capacity to spare it is
  // another 1 MiB, so the buffer doubles.
  const std::size_t room = std::max({buffer_.capacity() - kept, kept, std::size_t{1} << 16});
  ssize_t n = 0;
  // Grows the string without first filling the new part with zeros, which would cost time on large
  // reads.
  buffer_.resize_and_overwrite(kept + room, [&](char* data, std::size_t) {
    do n = ::read(out_, data + kept, room);
    while (n < 0 && errno == EINTR);
    return kept + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
  });
  if (n <= 0) {
    // An end of file and a read error both end the output for good. Bytes left in buffer_ without
    // a line end are not handed on as a line.
    ended_ = true;
    return false;
  }
  // Only the new bytes are looked through for line ends.
  std::size_t start = 0;
  // With "ab" kept and "c\nde\nf" just read, the line ends are at 3 and 6: "abc" and "de" go to
  // unread_, start becomes 7, and the erase below leaves "f" for the next read.
  for (const char* end = buffer_.data() + buffer_.size();;) {
    const char* from = buffer_.data() + std::max(kept, start);
    const auto* newline = static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
    if (!newline) break;
    const auto at = static_cast<std::size_t>(newline - buffer_.data());
    // Holds only when the buffer is exactly one line with its end and that line takes at least
    // half the capacity; a short line is copied instead, so that it does not carry a large buffer
    // away.
    if (start == 0 && at + 1 == buffer_.size() && 2 * at >= buffer_.capacity()) {
      // One long line fills the buffer: it is handed on as it is, and a buffer as large takes its
      // place for the next one.
      const std::size_t capacity = buffer_.capacity();
      buffer_.pop_back();
      unread_.push_back(std::move(buffer_));
      buffer_ = std::string();
      buffer_.reserve(capacity);
      return true;
    }
    unread_.emplace_back(buffer_, start, at - start);
    start = at + 1;
  }
  buffer_.erase(0, start);
  return true;
}

std::optional<std::string> HarnessProcess::next_text(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (unread_.empty()) {
    // read_more() also gives false when less than a millisecond is left, so the clock is asked
    // again before giving up.
    if (!read_more(deadline) && (ended_ || std::chrono::steady_clock::now() >= deadline)) return std::nullopt;
  }
  std::string line = std::move(unread_.front());
  unread_.pop_front();
  return line;
}

std::optional<Json> HarnessProcess::next(const std::function<bool(const Json&)>& wanted,
                                         std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Parsing without exceptions turns a line that is not JSON into a discarded value. It is kept
    // and shown to `wanted` like the others. Lines moved here are out of reach for next_text().
    for (; !unread_.empty(); unread_.pop_front()) pending_.push_back(Json::parse(unread_.front(), nullptr, false));
    // Lines are tried in order of arrival, including those an earlier call passed over, so the
    // oldest match wins.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (!wanted(*it)) continue;
      Json line = std::move(*it);
      pending_.erase(it);
      return line;
    }
    if (!read_more(deadline)) {
      if (ended_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
  }
}

int HarnessProcess::wait() {
  if (status_) return *status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and is reported as -1. The result is stored because
  // a process can be reaped only once.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return *status_;
}

std::optional<int> HarnessProcess::wait_for(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  // The process's descriptor becomes readable when it ends.
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (process < 0) throw std::runtime_error("no descriptor for the process");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Zero milliseconds still allows one poll that returns at once, so a limit of zero can serve
    // as a plain check.
    if (left.count() < 0) break;
    pollfd end{process, POLLIN, 0};
    const int ready = ::poll(&end, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ended = true;
  }
  ::close(process);
  if (!ended) return std::nullopt;
  // The process has ended, so this does not block; it reaps the child and stores its status.
  return wait();
}

std::chrono::milliseconds HarnessProcess::processor_time() const {
  // /proc/PID/stat: the command in brackets, then fields from the state on; the 14th and 15th are
  // the user and system time in clock ticks.
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  const std::string line{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  // The command name may itself hold spaces and brackets, so the fields are counted from the last
  // closing bracket.
  const std::size_t after_command = line.rfind(')');
  if (after_command == std::string::npos) return std::chrono::milliseconds(0);
  std::istringstream fields(line.substr(after_command + 1));
  std::string field;
  long long user = 0, system = 0;
  // The first field after the bracket is the third of the line, so counting starts at 3.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) user = std::stoll(field);
    if (n == 15) system = std::stoll(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Ticks become milliseconds: at 100 ticks a second, 150 user and 100 system ticks give 250 *
  // 1000 / 100 = 2500 ms.
  return std::chrono::milliseconds((user + system) * 1000 / (ticks > 0 ? ticks : 100));
}

}  // namespace tarnik::harness
