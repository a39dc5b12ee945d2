// The links and the folder opened through GIO for real, in a child process whose XDG folders are
// temporary: the default handler of web addresses and folders is a script that writes down what it
// was given, so no browser or file manager ever starts. Without a session bus, show-in-folder opens
// the transcript's folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "app/command_arguments.hpp"
#include "app/links.hpp"
#include "app/opener.hpp"
#include "app/test_shell.hpp"
#include "engine/core/encoding.hpp"
#include "tests/support/files.hpp"
#include "tools/command-harness/harness_process.hpp"

namespace tarnik::app {
namespace {

namespace fs = std::filesystem;

constexpr char kChildFolder[] = "TARNIK_OPENER_TEST_FOLDER";

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  test_support::write_file(path, core::as_bytes(text));
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs in the child: the commands on a real setup, their launches going to the recording handler.
TEST(OpenerInChild, DISABLED_OpensThroughGio) {
  const char* folder = std::getenv(kChildFolder);
  ASSERT_NE(folder, nullptr);
  const fs::path dir = folder;
  testing::TestShell shell;
  const AppContext context = build_app_context(embedded_page_files());
  const asio::ip::tcp::endpoint nobody(asio::ip::address_v4::loopback(), 9);
  App app(shell, context, {dir / "data", dir / "Downloads", nobody});
  ASSERT_TRUE(app.setup());
  auto call = [&](const std::string& name, const std::string& json) {
    auto parsed = parse_json_noting_duplicates(json);
    const std::size_t before = shell.answers_now();
    EXPECT_TRUE(app.dispatch({name, Arguments::from(parsed->value, parsed->duplicates), shell.reply()}));
    return shell.answer(before);
  };
  EXPECT_EQ(call("open_link", R"({"name":"site"})"), "ok:null");
  EXPECT_EQ(call("open_link", R"({"name":"web"})"), "ok:null");
  EXPECT_EQ(call("open_tarnik", "{}"), "ok:null");
  // The store's own scheme has no handler here: its web page is opened instead.
  EXPECT_EQ(call("open_apple_devices_store", "{}"), "ok:null");

  const fs::path transcript = dir / "Downloads" / "Ann & Bob #1.txt";
  app.state().session->shared()->exports.lock()->push_back(
      {transcript, dir / "Downloads" / "Ann & Bob #1 transcript.pdf", dir / "Downloads" / "Ann & Bob #1 manifest.json",
       "Ann & Bob #1"});
  EXPECT_EQ(call("show_in_folder", "{}"), "ok:null");

  // An address no handler takes: GIO's own text rejects.
  auto refused = open_address("tarnik-test-nothing:x");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  app.exit();
}

TEST(Opener, ThroughGiosDefaultHandlers) {
  test_support::TempDir dir;
  const fs::path log = dir.path / "opened.log";
  write_text(dir.path / "record.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
  fs::permissions(dir.path / "record.sh", fs::perms::owner_all);
  write_text(dir.path / "share/applications/tarnik-recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (dir.path / "record.sh").string() +
                 " %u\nMimeType=x-scheme-handler/https;inode/directory;\n");
  write_text(dir.path / "config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=tarnik-recorder.desktop\n"
             "inode/directory=tarnik-recorder.desktop\n");
  fs::create_directories(dir.path / "system-share");
  fs::create_directories(dir.path / "system-config");
  fs::create_directories(dir.path / "run");
  fs::create_directories(dir.path / "Downloads");
  fs::permissions(dir.path / "run", fs::perms::owner_all);

  // Nothing of the machine's own desktop reaches the child: no bus, no display, no system handlers.
  const std::map<std::string, std::string> environment = {
      {kChildFolder, dir.path.string()},
      {"HOME", dir.path.string()},
      {"XDG_DATA_HOME", (dir.path / "share").string()},
      {"XDG_DATA_DIRS", (dir.path / "system-share").string()},
      {"XDG_CONFIG_HOME", (dir.path / "config").string()},
      {"XDG_CONFIG_DIRS", (dir.path / "system-config").string()},
      {"XDG_RUNTIME_DIR", (dir.path / "run").string()},
      {"DBUS_SESSION_BUS_ADDRESS", ""},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
      {"XDG_CURRENT_DESKTOP", ""},
      {"BROWSER", ""},
  };
  harness::HarnessProcess child({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=OpenerInChild.*"},
                                dir.path / "child.err", environment);
  EXPECT_EQ(child.wait(), 0) << lines_of(dir.path / "child.err").size() << " lines on standard error";

  // The launches are not waited for: the handler writes its lines a moment later. GIO hands a
  // handler of local files the folder's path rather than its address.
  std::vector<std::string> opened;
  for (int i = 0; i < 200 && (opened = lines_of(log)).size() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::sort(opened.begin(), opened.end());
  std::vector<std::string> expected = {*link_address("site"), *link_address("web"), *link_address("web"),
                                       store_web_address(), (dir.path / "Downloads").string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened, expected);
}

TEST(Links, AddressesBuiltFromTheirParts) {
  EXPECT_EQ(link_address("site"), "https://tarnik.app/");
  EXPECT_EQ(link_address("web"), "https://app.tarnik.app/");
  for (const char* none : {"app_store", "google_play", "Site", "", "web "}) EXPECT_EQ(link_address(none), std::nullopt);
  EXPECT_EQ(store_scheme_address(), "ms-windows-store://pdp/?ProductId=9NP83LWLPZ9K");
  EXPECT_EQ(store_web_address(), "https://apps.microsoft.com/detail/9NP83LWLPZ9K");
}

// The page shows the maker's two addresses beside its link buttons: they are the program's.
TEST(Links, ThePageShowsTheProgramsAddresses) {
  std::set<std::string> shown;
  const std::regex address(R"(https://[A-Za-z0-9.-]*tarnik\.app[^"'`\s<)]*)");
  for (const auto& entry : fs::directory_iterator(TARNIK_PAGES_DIR)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    for (std::sregex_iterator it(all.begin(), all.end(), address), end; it != end; ++it) {
      std::string found = it->str();
      if (!found.ends_with("/")) found += "/";
      shown.insert(found);
    }
  }
  if (shown.empty()) GTEST_SKIP() << "the page files show no link address yet";
  EXPECT_EQ(shown, (std::set<std::string>{*link_address("site"), *link_address("web")}));
}

}  // namespace
}  // namespace tarnik::app
