#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/app_folders.hpp"
#include "app/test_shell.hpp"
#include "engine/core/encoding.hpp"
#include "engine/core/platform/user_folders.hpp"
#include "tests/support/files.hpp"

namespace tarnik::app {
namespace {

using test_support::TempDir;

TEST(Setup, EngineSettingsFromThePaths) {
  const auto paths = app_paths("/data/com.tarnik.import");
  EXPECT_EQ(paths.work, "/data/com.tarnik.import/work");
  EXPECT_EQ(paths.theme, "/data/com.tarnik.import/theme");
  const auto config = make_engine_config(paths, "/home/u/Downloads", {});
  EXPECT_EQ(config.work_dir, paths.work);
  EXPECT_EQ(config.downloads, "/home/u/Downloads");
  EXPECT_EQ(config.app_version, "1.0.7");
  EXPECT_EQ(config.theme_file, paths.theme);
  EXPECT_EQ(config.watch_interval, std::chrono::seconds(1));
  EXPECT_FALSE(config.usbmuxd_address);
  EXPECT_FALSE(config.usbmuxd_socket);
  EXPECT_EQ(config.lock_memory_kib, 262144u);
  EXPECT_EQ(config.lock_passes, 3u);
  EXPECT_EQ(config.lock_lanes, 1u);
  EXPECT_FALSE(config.early_stop);
  EXPECT_EQ(config.installer_kind, device::InstallerKind::None);
}

// The folders found from the environment. (Each test runs in a process of its own, so changing the
// environment here touches no other test.)
TEST(Setup, FoldersFromTheEnvironment) {
  struct Case {
    const char* home;
    const char* data_home;
    std::filesystem::path app_data;
    std::string shown;  // the folder that holds it, as the page names it
  };
  const std::filesystem::path user_home = [] {
    ::unsetenv("HOME");
    return *core::platform::home_folder();  // from the user database
  }();
  const Case cases[] = {
      {"/h", "/x/data", "/x/data/com.tarnik.import", "/x/data"},
      {"/h", "relative", "/h/.local/share/com.tarnik.import", "~/.local/share"},
      {"/h", nullptr, "/h/.local/share/com.tarnik.import", "~/.local/share"},
      {"", nullptr, user_home / ".local/share/com.tarnik.import", "~/.local/share"},
      {"/h", "/h/data", "/h/data/com.tarnik.import", "~/data"},
      {"/h/", "/h", "/h/com.tarnik.import", "/h"},
      {"/h", "/hx/data", "/hx/data/com.tarnik.import", "/hx/data"},
  };
  for (const auto& c : cases) {
    ::setenv("HOME", c.home, 1);
    if (c.data_home) ::setenv("XDG_DATA_HOME", c.data_home, 1);
    else ::unsetenv("XDG_DATA_HOME");
    auto found = app_data_folder();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.app_data) << c.home << " " << (c.data_home ? c.data_home : "(unset)");
    EXPECT_EQ(folder_from_home(found->parent_path(), *core::platform::home_folder()), c.shown) << *found;
  }
  EXPECT_TRUE(user_home.is_absolute());
}

// Setup over a fresh data folder with a saved theme: the lock, the folders, the Session with the
// settings it was given, the theme kept and the window made dark.
TEST(Setup, MakesTheFoldersTheSessionAndTheWindow) {
  TempDir dir;
  const auto data = dir.path / "share" / "com.tarnik.import";
  std::filesystem::create_directories(data);
  test_support::write_file(data / "theme", core::as_bytes("dark\n"));
  const asio::ip::tcp::endpoint nobody(asio::ip::address_v4::loopback(), 9);  // nothing listens there
  testing::TestShell shell;
  const AppContext context = build_app_context(embedded_page_files());
  App app(shell, context, {data, dir.path / "Downloads", nobody});

  auto end = app.setup();
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(*end, SetupEnd::Ready);
  EXPECT_TRUE(app.state().instance_lock.lock()->has_value());
  EXPECT_TRUE(std::filesystem::is_directory(data / "work"));
  char mark[16] = {};
  const ssize_t marked = ::getxattr((data / "work").c_str(), "user.xdg.robots.backup", mark, sizeof mark);
  if (marked >= 0 || errno != ENOTSUP) {  // a file system without user attributes is left unmarked
    EXPECT_EQ(std::string(mark, std::max<ssize_t>(marked, 0)), "false");
  }
  ASSERT_NE(app.state().session, nullptr);
  const auto& config = app.state().session->shared()->config;
  EXPECT_EQ(config.work_dir, data / "work");
  EXPECT_EQ(config.downloads, dir.path / "Downloads");
  EXPECT_EQ(config.usbmuxd_address, nobody);
  EXPECT_TRUE(app.state().session->shared()->watch.lock()->watcher_started);
  EXPECT_EQ(*app.state().saved_theme.lock(), Theme::Dark);
  EXPECT_EQ(shell.record().window, std::optional<std::optional<Theme>>(Theme::Dark));

  // A second App over the same folder finds the first one's lock and touches nothing.
  testing::TestShell other_shell;
  App other(other_shell, context, {data, dir.path / "Downloads", nobody});
  auto other_end = other.setup();
  ASSERT_TRUE(other_end);
  EXPECT_EQ(*other_end, SetupEnd::OtherInstance);
  EXPECT_EQ(other.state().session, nullptr);
  EXPECT_FALSE(other_shell.record().window);

  app.exit();
  EXPECT_TRUE(app.state().session->ended());
  EXPECT_FALSE(std::filesystem::exists(data / "instance"));
}

TEST(Setup, AnAppDataFolderThatCannotBeMadeFailsSetup) {
  TempDir dir;
  test_support::write_file(dir.path / "file", test_support::Bytes{1});
  testing::TestShell shell;
  const AppContext context = build_app_context(embedded_page_files());
  App app(shell, context, {dir.path / "file" / "data", dir.path, std::nullopt});
  auto end = app.setup();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "Not a directory (os error 20)");
  EXPECT_EQ(app.state().session, nullptr);
}

}  // namespace
}  // namespace tarnik::app
