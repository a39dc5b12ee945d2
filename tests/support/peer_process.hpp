// A program that plays the other end of a socket in a test: it is started with one end of a
// Unix-domain socket pair as its file descriptor 3, and the test keeps the other end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnik::test_support {

class PeerProcess {
 public:
  // Starts `argv` (argv[0] a path) with a new socket pair's far end as descriptor 3. socket() is the
  // near end, close-on-exec, for the test to take; -1 when the program could not be started.
  explicit PeerProcess(const std::vector<std::string>& argv);
  // Kills the program by its process id when it is still running, and reaps it.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int socket() const { return socket_; }
  // Hands the near end over (the caller closes it).
  int take_socket();
  // Waits for the program's end: its exit code, or -1 when it did not exit normally.
  int wait();

 private:
  pid_t pid_ = -1;
  int socket_ = -1;
};

}  // namespace tarnik::test_support
