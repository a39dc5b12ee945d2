// The system's usbmuxd daemon as a test's peer, reached only through its socket, which it always
// makes at the system's path. A test that uses it runs through tests/support/private-run, in
// namespaces of its own where that path and the daemon's record folder are private: the object starts
// `usbmuxd -f -v` there, waits for the socket to answer, and at the end stops that process by its id.
// The machine's own daemon, if one runs, is never reached. Outside such a namespace the daemon is not
// available and why_not() says so.
#pragma once

#include <sys/types.h>

#include <string>

namespace tarnik::test_support {

inline constexpr char kUsbmuxdDaemonSocket[] = "/var/run/usbmuxd";

class UsbmuxdDaemon {
 public:
  UsbmuxdDaemon();
  // Stops the daemon this object started (SIGTERM, then SIGKILL after 5 s) and reaps it.
  ~UsbmuxdDaemon();
  UsbmuxdDaemon(const UsbmuxdDaemon&) = delete;
  UsbmuxdDaemon& operator=(const UsbmuxdDaemon&) = delete;

  // Whether a daemon answers; when not, why_not() says why, for the test's skip message.
  bool available() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }

 private:
  pid_t pid_ = -1;
  std::string why_not_;
};

// Empty inside tests/support/private-run's namespaces, where the system's usbmuxd socket path is the
// test's own; else why the test runs outside them, for its skip message.
std::string outside_private_run();

// Whether something accepts a connection on the Unix-domain socket at `path`.
bool unix_socket_answers(const std::string& path);

}  // namespace tarnik::test_support
