// The program itself on a virtual display, over the system's usbmuxd socket path as it always is:
// the test runs through tests/support/private-run, where that path is its own and nothing answers
// there. Each test starts its own Xvfb.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/instance_lock.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/source_paths.hpp"
#include "tests/support/usbmuxd_daemon.hpp"
#include "tests/support/xvfb.hpp"
#include "tools/command-harness/harness_process.hpp"

namespace tarnik::app {
namespace {

using namespace std::chrono_literals;
using test_support::text_of;

// The program itself: one instance; a second shows the notice (dismissed as a user would), leaves
// with 0 and touches nothing; a stop signal with nothing to lose ends the first through its exit.
TEST(Program, SecondInstanceShowsTheNoticeAndASignalEndsTheFirst) {
  if (auto why = test_support::outside_private_run(); !why.empty()) GTEST_SKIP() << why;
  test_support::XvfbDisplay display;
  if (display.display().empty()) GTEST_SKIP() << "no virtual display: " << display.why();
  if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
  test_support::TempDir dir;
  const std::map<std::string, std::string> environment = {{"HOME", dir.path.string()},
                                                          {"XDG_DATA_HOME", (dir.path / "share").string()},
                                                          {"XDG_CONFIG_HOME", (dir.path / "config").string()},
                                                          {"DISPLAY", display.display()},
                                                          {"DBUS_SESSION_BUS_ADDRESS", ""}};
  const auto data = dir.path / "share" / "com.tarnik.import";
  harness::HarnessProcess first({test_support::built_file("app/tarnik-import")}, dir.path / "first.err", environment);
  for (int i = 0; i < 400 && !std::filesystem::exists(data / "work"); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(std::filesystem::is_directory(data / "work")) << text_of(dir.path / "first.err");
  struct stat lock_before {};
  ASSERT_EQ(::stat((data / "instance").c_str(), &lock_before), 0);

  harness::HarnessProcess second({test_support::built_file("app/tarnik-import")}, dir.path / "second.err", environment);
  const std::string xdotool = "DISPLAY=" + display.display() + " /usr/bin/xdotool";
  const std::string id = display.visible_window("^Tarnik Import is already open$");
  ASSERT_FALSE(id.empty()) << text_of(dir.path / "second.err");
  test_support::command_output(xdotool + " windowfocus --sync " + id + " key --clearmodifiers Return 2>&1");
  EXPECT_EQ(second.wait(), 0);
  EXPECT_NE(text_of(dir.path / "second.err").find(kOtherInstanceLine), std::string::npos);

  struct stat lock_after {};
  ASSERT_EQ(::stat((data / "instance").c_str(), &lock_after), 0);
  EXPECT_EQ(lock_after.st_ino, lock_before.st_ino);
  EXPECT_EQ(::kill(first.pid(), 0), 0) << "the first instance still runs";

  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait(), 0) << text_of(dir.path / "first.err");
  EXPECT_FALSE(std::filesystem::exists(data / "instance"));
  EXPECT_FALSE(std::filesystem::exists(data)) << "an empty data folder is removed at exit";
  // The line names the ways a Linux desktop ends the program.
  EXPECT_NE(text_of(dir.path / "first.err")
                .find("Tarnik Import: quit hold installed: the window's close button, a stop signal and logging out "
                      "are held while closing would lose something\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnik::app
