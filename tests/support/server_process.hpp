// A server program that a test or benchmark starts beside itself (openssl s_server, for one): its
// standard input from a file, its standard output and error gathered through one pipe. It is
// stopped by its process id when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik::test_support {

class ServerProcess {
 public:
  // Starts `argv` (argv[0] a path); running() is false when it could not be started.
  explicit ServerProcess(const std::vector<std::string>& argv, const std::string& stdin_path = "/dev/null");
  ~ServerProcess();  // kills the program when it still runs, and reaps it
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool running() const { return pid_ > 0; }
  // Reads the output until a line that contains `marker`, and gives that line; nothing when the
  // program ends or `limit` passes first.
  std::optional<std::string> wait_for_line(std::string_view marker, std::chrono::milliseconds limit);
  // Waits up to `limit` for the program to end (then kills it) and gives everything it printed.
  std::string finish(std::chrono::milliseconds limit);

 private:
  bool read_more(std::chrono::milliseconds limit);  // false at the end of the output or on time

  pid_t pid_ = -1;
  int output_ = -1;
  std::string printed_;
  std::size_t scanned_ = 0;  // printed_ up to here holds whole lines already looked at
};

}  // namespace tarnik::test_support
