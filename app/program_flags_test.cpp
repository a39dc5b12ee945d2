/*
 * Checks the reading of --usbmuxd at two levels. A helper turns one value into a short text naming
 * the form it set, and a table holds each such text against the one expected. The second test
 * passes whole argument lists with one SetupOptions kept from call to call, so later lines start
 * from what earlier ones left.
 */
#include "app/program_flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnik::app {
namespace {

// What one --usbmuxd value sets: "tcp <address>:<port>", "unix <path>" or "refused".
std::string set_from(const std::string& value) {
  SetupOptions options;
  if (!set_usbmuxd(value, options)) return "refused";
  // A value that set both fields would show as " and tcp" and match no expected text.
  if (options.usbmuxd_socket) return "unix " + *options.usbmuxd_socket + (options.usbmuxd_address ? " and tcp" : "");
  return "tcp " + options.usbmuxd_address->address().to_string() + ":" + std::to_string(options.usbmuxd_address->port());
}

TEST(ProgramFlags, UsbmuxdValues) {
  // A Linux socket address has 108 bytes for its path: 107 characters and a zero.
  const std::string longest(107, 'p');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:27015", "tcp 127.0.0.1:27015"},
      {"::1:27015", "tcp ::1:27015"},
      {"unix:/tmp/demo/usbmuxd", "unix /tmp/demo/usbmuxd"},
      {"unix:relative/usbmuxd", "unix relative/usbmuxd"},
      {"unix:" + longest, "unix " + longest},
      {"unix:" + longest + "p", "refused"},  // no room left for the address's terminating zero
      {"unix:", "refused"},
      {"localhost:27015", "refused"},
      {"127.0.0.1:0", "refused"},
      {"127.0.0.1:65536", "refused"},
      {"127.0.0.1:", "refused"},
      {"127.0.0.1", "refused"},
      {"/var/run/usbmuxd", "refused"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(set_from(value), want) << value;
}

TEST(ProgramFlags, TheProgramTakesOnlyUsbmuxdAndTheLastOneCounts) {
  auto read = [](std::vector<std::string> args, SetupOptions& options) {
    // The pointers reach into `args`, which lives until the call returns; no null pointer ends the
    // list, so the count alone bounds it.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return read_program_flags(static_cast<int>(argv.size()), argv.data(), options);
  };
  SetupOptions options;
  EXPECT_TRUE(read({"tarnik-import"}, options));
  EXPECT_FALSE(options.usbmuxd_address || options.usbmuxd_socket);
  // The second value must also clear the address the first one set.
  EXPECT_TRUE(read({"tarnik-import", "--usbmuxd", "127.0.0.1:9", "--usbmuxd", "unix:/tmp/u"}, options));
  EXPECT_EQ(options.usbmuxd_socket, "/tmp/u");
  EXPECT_FALSE(options.usbmuxd_address);
  EXPECT_FALSE(read({"tarnik-import", "--usbmuxd"}, options));
  EXPECT_FALSE(read({"tarnik-import", "--data-dir", "/tmp"}, options));
  EXPECT_FALSE(read({"tarnik-import", "--usbmuxd", "nowhere"}, options));
}

}  // namespace
}  // namespace tarnik::app
