// The program's command line. It takes one option, for tests and the demo:
//   --usbmuxd HOST:PORT   usbmuxd over TCP at that address
//   --usbmuxd unix:PATH   usbmuxd on the local socket PATH
// in place of the system's usbmuxd socket. Without it nothing changes.
#pragma once

#include <string_view>

#include "app/app.hpp"

namespace tarnik::app {

// Sets where usbmuxd is from the option's value; false when the value is neither form (a host that
// is no IP address, a port outside 1-65535, an empty path or one too long for a socket address).
bool set_usbmuxd(std::string_view value, SetupOptions& options);

// Reads the program's arguments into `options`; false, with the reason on standard error, when one
// is unknown, has no value or a value that cannot be read.
bool read_program_flags(int argc, char** argv, SetupOptions& options);

}  // namespace tarnik::app
