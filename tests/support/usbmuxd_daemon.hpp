// The system's usbmuxd daemon as a test's peer, reached only through its socket. A test uses the
// daemon that answers at the socket; when none does, it starts `usbmuxd -f -v` (which needs root)
// and waits for the socket to answer, and at the end stops that process, by its id. Tests that use it
// run one at a time (the CTest resource lock "usbmuxd") and remove whatever they stored in it.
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
  bool started_here() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::string why_not_;
};

// Whether something accepts a connection on the Unix-domain socket at `path`.
bool unix_socket_answers(const std::string& path);

}  // namespace tarnik::test_support
