// The links and the folder opened through GIO for real, in a child process whose XDG folders are
// temporary: the default handler of web addresses and folders is a script that writes down what it
// was given, so no browser or file manager ever starts. Show-in-folder asks a file manager on a
// session bus of the test's own, or opens the transcript's folder when none answers.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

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
#include "app/test_shell.hpp"
#include "engine/core/encoding.hpp"
#include "engine/core/platform/gio/opener.hpp"
#include "tests/support/files.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/source_paths.hpp"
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

// The recording handler and the temporary XDG folders the child runs with.
struct Desktop {
  test_support::TempDir dir;
  fs::path log = dir.path / "opened.log";

  Desktop() {
    write_text(dir.path / "record.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
    fs::permissions(dir.path / "record.sh", fs::perms::owner_all);
    write_text(dir.path / "share/applications/tarnik-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (dir.path / "record.sh").string() +
                   " %u\nMimeType=x-scheme-handler/https;inode/directory;\n");
    write_text(dir.path / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=tarnik-recorder.desktop\n"
               "inode/directory=tarnik-recorder.desktop\n");
    for (const char* folder : {"system-share", "system-config", "run", "Downloads"}) fs::create_directories(dir.path / folder);
    fs::permissions(dir.path / "run", fs::perms::owner_all);
  }

  // From now on no application takes folders: the recorder takes web addresses alone.
  void forget_folder_handler() {
    write_text(dir.path / "share/applications/tarnik-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (dir.path / "record.sh").string() +
                   " %u\nMimeType=x-scheme-handler/https;\n");
    write_text(dir.path / "config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=tarnik-recorder.desktop\n");
  }

  // Runs the child test `name` with nothing of the machine's own desktop: no display, no system
  // handlers, and the session bus at `bus` (none when empty). Gives its exit code.
  int run_child(const std::string& name, const std::string& bus = "") {
    const std::map<std::string, std::string> environment = {
        {kChildFolder, dir.path.string()},
        {"HOME", dir.path.string()},
        {"XDG_DATA_HOME", (dir.path / "share").string()},
        {"XDG_DATA_DIRS", (dir.path / "system-share").string()},
        {"XDG_CONFIG_HOME", (dir.path / "config").string()},
        {"XDG_CONFIG_DIRS", (dir.path / "system-config").string()},
        {"XDG_RUNTIME_DIR", (dir.path / "run").string()},
        {"DBUS_SESSION_BUS_ADDRESS", bus},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},
        {"XDG_CURRENT_DESKTOP", ""},
        {"BROWSER", ""},
    };
    harness::HarnessProcess child({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=OpenerInChild.DISABLED_" + name},
                                  dir.path / "child.err", environment);
    return child.wait();
  }
  // The handler's lines, sorted, once there are `count` of them (or after 5 s).
  std::vector<std::string> opened(std::size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 200 && (lines = lines_of(log)).size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

// In the child: an App set up over the child's folder, with one export made.
struct ChildApp {
  fs::path dir = std::getenv(kChildFolder) ? std::getenv(kChildFolder) : "";
  testing::TestShell shell;
  AppContext context = build_app_context(embedded_page_files());
  std::optional<App> app;

  ChildApp() {
    const asio::ip::tcp::endpoint nobody(asio::ip::address_v4::loopback(), 9);
    app.emplace(shell, context, SetupOptions{dir / "data", dir / "Downloads", nobody});
    EXPECT_TRUE(app->setup());
    const fs::path downloads = dir / "Downloads";
    app->state().session->shared()->exports.lock()->push_back(
        {downloads / "Ann & Bob #1.txt", downloads / "Ann & Bob #1 transcript.pdf",
         downloads / "Ann & Bob #1 manifest.json", "Ann & Bob #1"});
  }
  ~ChildApp() { app->exit(); }
  std::string call(const std::string& name, const std::string& json = "{}") {
    auto parsed = parse_json_noting_duplicates(json);
    const std::size_t before = shell.answers_now();
    EXPECT_TRUE(app->dispatch({name, Arguments::from(parsed->value, parsed->duplicates), shell.reply()}));
    return shell.answer(before);
  }
  // show_in_folder's work goes on after its answer; the child waits for one of `files` to appear
  // before it ends, so that nothing is cut short.
  void wait_for_one_of(const fs::path& a, const fs::path& b) {
    for (int i = 0; i < 400 && !fs::exists(a) && !fs::exists(b); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
};

TEST(OpenerInChild, DISABLED_OpensThroughGio) {
  ChildApp child;
  EXPECT_EQ(child.call("open_link", R"({"name":"site"})"), "ok:null");
  EXPECT_EQ(child.call("open_link", R"({"name":"web"})"), "ok:null");
  EXPECT_EQ(child.call("open_tarnik"), "ok:null");
  // The store's own scheme has no handler here: its web page is opened instead.
  EXPECT_EQ(child.call("open_apple_devices_store"), "ok:null");
  // No session bus: the transcript's folder is opened at once.
  EXPECT_EQ(child.call("show_in_folder"), "ok:null");
  // An address no handler takes: GIO's own text rejects.
  auto refused = core::platform::open_address("tarnik-test-nothing:x");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().text().empty());
}

TEST(OpenerInChild, DISABLED_ShowsTheTranscript) {
  ChildApp child;
  EXPECT_EQ(child.call("show_in_folder"), "ok:null");
  child.wait_for_one_of(child.dir / "shown.log", child.dir / "opened.log");
}

// Nothing can show the folder: the command fails at once with GIO's own text.
TEST(OpenerInChild, DISABLED_CannotShowTheFolder) {
  ChildApp child;
  GError* error = nullptr;
  char* folder = g_filename_to_uri((child.dir / "Downloads").c_str(), nullptr, &error);
  ASSERT_NE(folder, nullptr);
  auto refused = core::platform::open_address(folder);
  g_free(folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(child.call("show_in_folder"), "error:" + refused.error().text());
}

TEST(Opener, ThroughGiosDefaultHandlers) {
  Desktop desktop;
  EXPECT_EQ(desktop.run_child("OpensThroughGio"), 0) << lines_of(desktop.dir.path / "child.err").size()
                                                     << " lines on standard error";
  // The launches are not waited for: the handler writes its lines a moment later. GIO hands a
  // handler of local files the folder's path rather than its address.
  std::vector<std::string> expected = {*link_address("site"), *link_address("web"), *link_address("web"),
                                       store_web_address(), (desktop.dir.path / "Downloads").string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(desktop.opened(5), expected);
}

// The file manager's ShowItems on a session bus of the test's own: a stand-in owns the name and
// notes what it was asked to show; without an owner, the folder is opened through GIO instead, and
// with no application for folders either, the command fails.
class FileManagerStandIn {
 public:
  FileManagerStandIn(const std::string& address, fs::path log) : log_(std::move(log)) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, std::chrono::seconds(10), [&] { return state_ != State::Starting; });
  }
  ~FileManagerStandIn() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owns_the_name() {
    std::lock_guard lock(mutex_);
    return state_ == State::Owned;
  }

 private:
  enum class State { Starting, Owned, Failed };

  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, false);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const char kInterface[] =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
        "</method></interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
          const gchar** uris = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(parameters, "(^a&s&s)", &uris, &startup);
          std::string lines;
          for (const gchar** uri = uris; uri && *uri; ++uri) lines += std::string(*uri) + "\n";
          g_free(uris);
          write_text(static_cast<FileManagerStandIn*>(self)->log_, lines);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    bool owned = false;
    if (bus && node &&
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr)) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (reply) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        owned = answer == 1;  // the primary owner
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mutex_);
      state_ = owned ? State::Owned : State::Failed;
    }
    ready_.notify_all();
    if (owned) g_main_loop_run(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    g_main_context_unref(context);
  }

  fs::path log_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;
  State state_ = State::Starting;
};

TEST(Opener, ShowItemsOverTheSessionBus) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "GLib's bus thread is not built for ThreadSanitizer, whose reports on it are its own locking unseen";
#endif
  if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup installs it)";
  Desktop desktop;
  const fs::path socket = desktop.dir.path / "bus";
  write_text(desktop.dir.path / "bus.conf",
             "<busconfig><type>session</type><listen>unix:path=" + socket.string() +
                 "</listen><auth>EXTERNAL</auth><policy context='default'><allow send_destination='*' eavesdrop='true'/>"
                 "<allow eavesdrop='true'/><allow own='*'/></policy></busconfig>");
  test_support::ServerProcess daemon({"/usr/bin/dbus-daemon", "--nofork", "--print-address",
                                      "--config-file=" + (desktop.dir.path / "bus.conf").string()});
  ASSERT_TRUE(daemon.wait_for_line("unix:", std::chrono::seconds(10))) << "the bus did not start";
  const std::string address = "unix:path=" + socket.string();

  // Nobody owns the file manager's name: the folder is opened through GIO.
  EXPECT_EQ(desktop.run_child("ShowsTheTranscript", address), 0);
  EXPECT_EQ(desktop.opened(1), std::vector<std::string>{(desktop.dir.path / "Downloads").string()});

  // Nor does any application take folders: the command fails.
  desktop.forget_folder_handler();
  EXPECT_EQ(desktop.run_child("CannotShowTheFolder", address), 0) << test_support::text_of(desktop.dir.path / "child.err");

  // The file manager is there: it is asked to show the transcript itself, and nothing else opens.
  fs::remove(desktop.log);
  FileManagerStandIn file_manager(address, desktop.dir.path / "shown.log");
  ASSERT_TRUE(file_manager.owns_the_name());
  EXPECT_EQ(desktop.run_child("ShowsTheTranscript", address), 0);
  GError* error = nullptr;
  char* uri = g_filename_to_uri((desktop.dir.path / "Downloads" / "Ann & Bob #1.txt").c_str(), nullptr, &error);
  ASSERT_NE(uri, nullptr);
  EXPECT_EQ(lines_of(desktop.dir.path / "shown.log"), std::vector<std::string>{uri});
  g_free(uri);
  EXPECT_FALSE(fs::exists(desktop.log));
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
  for (const auto& entry : fs::directory_iterator(test_support::source_file("app/pages"))) {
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
  EXPECT_EQ(shown, (std::set<std::string>{*link_address("site"), *link_address("web")}));
}

// The feedback panel's address is the program's, and the only one of the maker's the page files name.
TEST(Links, ThePageShowsTheProgramsFeedbackAddress) {
  std::set<std::string> shown;
  const std::regex address(R"([A-Za-z0-9._%+-]+@([A-Za-z0-9-]+\.)*tarnik\.app)");
  for (const auto& entry : fs::directory_iterator(test_support::source_file("app/pages"))) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    for (std::sregex_iterator it(all.begin(), all.end(), address), end; it != end; ++it) shown.insert(it->str());
  }
  EXPECT_EQ(shown, (std::set<std::string>{kFeedbackAddress}));
}

}  // namespace
}  // namespace tarnik::app
