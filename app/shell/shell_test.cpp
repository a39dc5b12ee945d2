// The window shell on a virtual display: the real shell, setup and Session in shell-probe, with the
// harness's folder overrides. Each test starts its own Xvfb.
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/page_assets.hpp"
#include "engine/core/encoding.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/source_paths.hpp"
#include "tests/support/xvfb.hpp"
#include "tools/command-harness/harness_process.hpp"
#include "tools/phone-sim/backup_exchange.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace tarnik::app {
namespace {

using harness::HarnessProcess;
using harness::Json;
using test_support::TempDir;
using test_support::XvfbDisplay;
using namespace std::chrono_literals;

using test_support::text_of;

#define NEED_DISPLAY(x)                                                        \
  if ((x).display().empty()) GTEST_SKIP() << "no virtual display: " << (x).why()

// How long a test waits for what it needs (a page load, an answer, the window's change) before it
// fails: long enough for a loaded two-core machine, where a page load under the sanitizers can take
// tens of seconds. Nothing waits this long when things go well.
constexpr auto kWait = 90s;

// Run in the page: returns once the page has started (its footer drawn) and two frames have been
// painted since.
constexpr char kDrawn[] = R"js(
  while (!document.documentElement.hasAttribute('data-ready') || !document.getElementById('nextBtn'))
    await new Promise((r) => setTimeout(r, 20));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return 0;)js";

// shell-probe on its own display, over a fresh data folder.
class Probe {
 public:
  explicit Probe(const XvfbDisplay& display, std::map<std::string, std::string> environment = {},
                 const std::function<void(const std::filesystem::path& home)>& prepare = {},
                 std::uint16_t usbmuxd_port = 9, std::optional<std::filesystem::path> home = {})
      : home_(home ? *home : dir_.path) {
    std::filesystem::create_directories(data());
    if (prepare) prepare(home_);
    environment["DISPLAY"] = display.display();
    environment["HOME"] = home_.string();
    environment["XDG_CONFIG_HOME"] = (home_ / ".config").string();
    environment["GTK_THEME"] = "";
    environment.try_emplace("DBUS_SESSION_BUS_ADDRESS", "");  // no desktop: GTK's own theme is the system's
    process_.emplace(std::vector<std::string>{test_support::built_file("tools/shell-probe/shell-probe"), "--data-dir",
                                              data().string(), "--downloads", (home_ / "Downloads").string(),
                                              "--usbmuxd", "127.0.0.1:" + std::to_string(usbmuxd_port)},
                     home_ / "probe.err", environment);
  }

  std::filesystem::path data() const { return home_ / "data"; }
  std::string errors() const { return text_of(home_ / "probe.err"); }
  HarnessProcess& process() { return *process_; }

  std::optional<Json> event(const std::string& name, std::chrono::milliseconds limit = kWait) {
    return process_->next([&](const Json& line) { return line.is_object() && line.value("event", "") == name; }, limit);
  }
  // The value of `body` run in the page as an async function, or {"error": text}.
  Json eval(const std::string& body, std::chrono::milliseconds limit = kWait) {
    const int id = ++calls_;
    process_->send(Json{{"id", id}, {"eval", body}});
    auto line = process_->next([&](const Json& l) { return l.is_object() && l.contains("id") && l["id"] == id; }, limit);
    if (!line) return Json{{"error", "no answer"}};
    if (line->contains("error")) return Json{{"error", (*line)["error"]}};
    return (*line)["ok"];
  }
  // The page's IPC call: {"ok": value} or {"rejected": value}, with the value's JavaScript type.
  Json invoke(const std::string& command, const std::string& args = "{}") {
    return eval("try { const v = await window.__tarnikIpc.invoke(" + Json(command).dump() + ", " + args +
                "); return {ok: v === undefined ? 'undefined' : v}; } catch (e) { return {rejected: e, type: typeof e}; }");
  }
  void control(const Json& line) { process_->send(line); }
  // The window's report once `wanted` accepts it, asked for again until then; the last report when
  // the time passes first.
  Json window_when(const std::function<bool(const Json&)>& wanted, std::chrono::milliseconds limit = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Json window;
    for (;;) {
      control({{"control", "window"}});
      window = event("window").value_or(Json::object());
      if (wanted(window) || std::chrono::steady_clock::now() > deadline) return window;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Whether a line of `event` arrived and was not taken yet.
  bool received(const std::string& name) {
    return std::ranges::any_of(process_->pending(),
                               [&](const Json& l) { return l.is_object() && l.value("event", "") == name; });
  }

 private:
  TempDir dir_;
  std::filesystem::path home_;
  std::optional<HarnessProcess> process_;
  int calls_ = 0;
};

// The page is served under the policy, reaches the commands through its IPC object and stays where
// it is.
TEST(ShellPage, ServesThePageUnderItsPolicyAndAnswersCalls) {
  XvfbDisplay display;
  NEED_DISPLAY(display);
  Probe probe(display);
  auto loaded = probe.event("loaded");
  ASSERT_TRUE(loaded) << probe.errors();
  EXPECT_EQ((*loaded)["uri"], "tarnik://app/index.html");

  // The window: titled, at its size, centred on the 1280 x 1024 screen, and no smaller than its
  // minimum however it is asked.
  probe.control({{"control", "window"}});
  auto window = probe.event("window");
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)["title"], "Tarnik Import");
  EXPECT_EQ((*window)["width"], 1000);
  EXPECT_EQ((*window)["height"], 720);
  EXPECT_EQ((*window)["x"], (1280 - 1000) / 2);
  EXPECT_EQ((*window)["y"], (1024 - 720) / 2);
  probe.control({{"control", "resize"}, {"width", 600}, {"height", 400}});
  const Json resized = probe.window_when([](const Json& w) { return w["width"] != 1000 || w["height"] != 720; });
  EXPECT_EQ(resized["width"], 900) << resized.dump();
  EXPECT_EQ(resized["height"], 640);

  // Every answer carries the policy with the six digests; the bytes are the file's own; other paths
  // are not found.
  auto served = probe.eval(R"js(
    const page = await fetch('/app.js');
    const missing = await fetch('/missing.js');
    const root = await fetch('/');
    return {status: page.status, policy: page.headers.get('content-security-policy'), text: await page.text(),
            missing: missing.status, root: root.status};)js");
  EXPECT_EQ(served["status"], 200) << served.dump();
  EXPECT_EQ(served["missing"], 404);
  EXPECT_EQ(served["root"], 404);
  EXPECT_EQ(served["text"], text_of(test_support::source_file("app/pages/app.js")));
  std::string expected_policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self'";
  for (auto digest : embedded_script_digests()) expected_policy += " '" + std::string(digest) + "'";
  EXPECT_EQ(served["policy"], expected_policy);

  // The policy at work: an inline script and an inline handler do not run; a style attribute and a
  // data: image do; the page's own modules loaded.
  auto policy = probe.eval(R"js(
    const script = document.createElement('script');
    script.textContent = 'window.inlineRan = true';
    document.body.appendChild(script);
    const handler = document.createElement('div');
    handler.setAttribute('onclick', 'window.handlerRan = true');
    document.body.appendChild(handler);
    handler.click();
    const styled = document.createElement('p');
    styled.setAttribute('style', 'color: rgb(1, 2, 3)');
    document.body.appendChild(styled);
    const image = new Image();
    image.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
    document.body.appendChild(image);
    await image.decode().catch(() => {});
    const version = await import('./version.js').then((m) => m.APP_VERSION, (e) => String(e));
    return {inline: !!window.inlineRan, handler: !!window.handlerRan, style: getComputedStyle(styled).color,
            image: image.naturalWidth, version};)js");
  EXPECT_EQ(policy["inline"], false) << policy.dump();
  EXPECT_EQ(policy["handler"], false);
  EXPECT_EQ(policy["style"], "rgb(1, 2, 3)");
  EXPECT_EQ(policy["image"], 1);
  EXPECT_EQ(policy["version"], "1.0.7");

  // Calls: a rejection is the plain sentence (a string); a name outside the permitted 27, or spelt
  // otherwise, is refused before any command runs; the window's own operations answer null.
  struct Call {
    std::string command, args, rejection;
  };
  const Call refused[] = {
      {"set_close_guard", "{on: 'yes'}", ""},  // the argument reader's sentence, checked below
      {"Quit", "{}", "the command `Quit` is not allowed for this window"},
      {"quit ", "{}", "the command `quit ` is not allowed for this window"},
      {"plugin:window|close", "{}", "the command `plugin:window|close` is not allowed for this window"},
      {"eval", "{}", "the command `eval` is not allowed for this window"},
  };
  for (const auto& call : refused) {
    auto answer = probe.invoke(call.command, call.args);
    ASSERT_TRUE(answer.contains("rejected")) << call.command << ": " << answer.dump();
    EXPECT_EQ(answer["type"], "string") << call.command;
    if (!call.rejection.empty()) EXPECT_EQ(answer["rejected"], call.rejection);
    else EXPECT_NE(answer["rejected"].get<std::string>().find("set_close_guard"), std::string::npos);
  }
  EXPECT_EQ(probe.invoke("toggle-maximized")["ok"], nullptr);
  EXPECT_EQ(probe.invoke("drag-window")["ok"], nullptr);
  auto theme = probe.invoke("theme");
  EXPECT_TRUE(theme.contains("ok")) << theme.dump();
  EXPECT_EQ(theme["ok"], nullptr);  // nothing saved

  // A channel reaches its receiver and ends with its marker.
  auto ended = probe.eval(R"js(
    const ipc = window.__tarnikIpc;
    const records = [];
    let ended;
    const end = new Promise((r) => { ended = r; });
    const id = ipc.registerChannel((r) => { records.push(r); if (r.end) ended(); });
    const answer = await ipc.invoke('clean_up', {what: {}, onItem: ipc.channelTag + ':' + id}).catch((e) => 'rejected: ' + e);
    await end;
    return {answer, records};)js");
  ASSERT_TRUE(ended["records"].is_array()) << ended.dump();
  ASSERT_FALSE(ended["records"].empty()) << ended.dump();
  EXPECT_EQ(ended["records"].back()["end"], true);

  // The IPC object cannot be replaced, and the page stays on itself: new windows, reloads, other
  // addresses and other files of its own are refused. The shell decides each navigation (a fragment
  // of the page goes ahead); a new window is refused as it is made and a local file by WebKit itself,
  // before either reaches the shell's decision, and the attempts after them are decided in turn.
  while (probe.received("navigation")) probe.event("navigation");  // the page's own load
  probe.eval("window.marker = 1; try { window.__tarnikIpc = null; } catch (e) {} return 0;");
  struct Attempt {
    const char* script;
    const char* decided;  // the address the shell decides, or null when it is asked nothing
    bool allowed;
  };
  const Attempt attempts[] = {
      {"window.opened = window.open('tarnik://app/index.html');", nullptr, false},
      {"location.reload();", "tarnik://app/index.html", false},
      {"location.href = 'https://example.invalid/';", "https://example.invalid/", false},
      {"location.href = 'file:///etc/hostname';", nullptr, false},
      {"location.href = 'tarnik://app/version.js';", "tarnik://app/version.js", false},
      {"location.hash = 'part';", "tarnik://app/index.html#part", true},
  };
  for (const auto& attempt : attempts) {
    probe.eval(std::string(attempt.script) + " return 0;");
    if (!attempt.decided) continue;
    auto decided = probe.event("navigation");
    ASSERT_TRUE(decided) << attempt.script << probe.errors();
    EXPECT_EQ((*decided)["uri"], attempt.decided) << attempt.script;
    EXPECT_EQ((*decided)["allowed"], attempt.allowed) << attempt.script;
  }
  auto stays = probe.eval(
      "return {marker: window.marker, ipc: typeof window.__tarnikIpc.invoke, opened: window.opened === null,"
      " href: location.href};");
  EXPECT_EQ(stays["marker"], 1) << stays.dump();
  EXPECT_EQ(stays["ipc"], "function");
  EXPECT_EQ(stays["opened"], true);
  EXPECT_EQ(stays["href"], "tarnik://app/index.html#part");
  EXPECT_FALSE(probe.received("loaded")) << "the page was not loaded again";

  // A web process that dies: the app page loads again, with a fresh IPC object.
  probe.control({{"control", "crash"}});
  auto again = probe.event("loaded");
  ASSERT_TRUE(again) << probe.errors();
  EXPECT_EQ((*again)["uri"], "tarnik://app/index.html");
  EXPECT_EQ(probe.eval("return [typeof window.marker, typeof window.__tarnikIpc.invoke];"),
            Json::parse(R"(["undefined", "function"])"));

  // Nothing to lose: the close button ends the run, and the exit removes the lock file.
  probe.control({{"control", "close"}});
  EXPECT_EQ(probe.process().wait(), 0) << probe.errors();
  EXPECT_FALSE(std::filesystem::exists(probe.data() / "instance"));
}

// A simulated phone whose backup stalls once it has asked for its passcode.
std::unique_ptr<phone_sim::PhoneSim> stalling_phone() {
  constexpr char kUdid[] = "00008030-SHELLCLOSE01";
  auto sim = phone_sim::PhoneSim::on_loopback();
  const auto phone = sim->attach(phone_sim::phone_spec(kUdid));
  sim->trust_new_host(phone, "HOST-1");
  test_support::PhoneScript stalls;
  phone_sim::open_backup(stalls, kUdid).expect();
  sim->with_phone(phone, [&](phone_sim::PhoneSpec& p) { p.backup_scripts.push_back(std::move(stalls)); });
  return sim;
}

// The page waits for the phone, starts a reading and turns its guard on; answers the start's answer
// and the progress records received.
Json start_reading(Probe& probe) {
  return probe.eval(R"js(
    const ipc = window.__tarnikIpc;
    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    // The page tells the program its own guard as it draws its footer, the first time: wait for
    // that, so that the guard turned on below comes after it.
    while (!document.getElementById('nextBtn')) await pause(20);
    for (;;) {
      const state = await ipc.invoke('device_status', {});
      if (state && state.state === 'connected') break;
      await pause(100);
    }
    window.records = [];
    let recorded;
    const first = new Promise((r) => { recorded = r; });
    const id = ipc.registerChannel((r) => { window.records.push(r); recorded(); });
    const answer = await ipc.invoke('start_reading', {opts: {contacts: false, password: ''}, onProgress: ipc.channelTag + ':' + id})
        .catch((e) => 'rejected: ' + e);
    if (answer === null) await first;
    // The page itself knows nothing of this reading and would quit when asked to close: the
    // question is taken here, before the page's own listener.
    window.addEventListener('tarnik-close-requested', (e) => {
      e.stopImmediatePropagation();
      window.__probe({closeRequested: true});
    }, true);
    await ipc.invoke('set_close_guard', {on: true});
    return {answer, records: window.records};)js");
}

// A reading from the simulated phone that stalls once the phone has asked for its passcode: with the
// page's guard on, each close and each stop signal is held and announced to the page once; a page
// load turns the guard off, and the next close ends the run and sweeps the reading's folder.
TEST(ShellPage, HoldsACloseWhileAReadingRuns) {
  XvfbDisplay display;
  NEED_DISPLAY(display);
  auto sim = stalling_phone();
  Probe probe(display, {}, {}, sim->port());
  ASSERT_TRUE(probe.event("loaded")) << probe.errors();
  auto started = start_reading(probe);
  ASSERT_EQ(started["answer"], nullptr) << started.dump() << probe.errors();
  ASSERT_FALSE(started["records"].empty()) << started.dump();
  // Channel records arrive in sending order.
  for (std::size_t i = 0; i < started["records"].size(); ++i) EXPECT_EQ(started["records"][i]["index"], i) << started.dump();
  ASSERT_TRUE(std::filesystem::exists(probe.data() / "work"));

  // Two presses of the close button and a stop signal: three questions, the window still there.
  probe.control({{"control", "close"}});
  EXPECT_TRUE(probe.event("close-requested"));
  probe.control({{"control", "close"}});
  EXPECT_TRUE(probe.event("close-requested"));
  ::kill(probe.process().pid(), SIGTERM);
  EXPECT_TRUE(probe.event("close-requested"));
  // A round trip through the page comes after any second question those requests could have made.
  probe.eval("return 0;");
  EXPECT_FALSE(probe.received("close-requested")) << "one question per request";
  probe.control({{"control", "window"}});
  auto window = probe.event("window");
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)["visible"], true);

  // The page loads again (its web process died): the guard is off until the page says otherwise,
  // so the close goes ahead, and the exit leaves no run folder behind.
  probe.control({{"control", "crash"}});
  ASSERT_TRUE(probe.event("loaded")) << probe.errors();
  probe.control({{"control", "close"}});
  EXPECT_EQ(probe.process().wait(), 0) << probe.errors();
  EXPECT_FALSE(std::filesystem::exists(probe.data() / "work")) << "the work folder is swept and, empty, removed";
  EXPECT_FALSE(std::filesystem::exists(probe.data() / "instance"));
}

// quit during a reading: the window goes at once and the run ends with 0 within the shut-down's
// limit of 3 s (and the sweep), leaving no run folder.
TEST(ShellPage, QuitEndsARunningReading) {
  XvfbDisplay display;
  NEED_DISPLAY(display);
  auto sim = stalling_phone();
  Probe probe(display, {}, {}, sim->port());
  ASSERT_TRUE(probe.event("loaded")) << probe.errors();
  ASSERT_EQ(start_reading(probe)["answer"], nullptr) << probe.errors();
  const auto asked = std::chrono::steady_clock::now();
  probe.control({{"id", 1}, {"eval", "window.__tarnikIpc.invoke('quit', {}); return 0;"}});
  EXPECT_EQ(probe.process().wait(), 0) << probe.errors();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, 10s) << "quit waits at most 3 s for the reading to close";
  std::printf("quit during a reading ended the process in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_FALSE(std::filesystem::exists(probe.data() / "work"));
}

// save_files shows the folder picker over the window; closed without a choice, it answers null.
TEST(ShellPage, ACancelledPickerAnswersNull) {
  XvfbDisplay display;
  NEED_DISPLAY(display);
  Probe probe(display);
  ASSERT_TRUE(probe.event("loaded")) << probe.errors();
  probe.eval("window.saved = window.__tarnikIpc.invoke('save_files', {}).then((v) => ({ok: v}), (e) => ({rejected: e})); return 0;");
  const Json dialogs = probe.window_when([](const Json& w) { return !w.value("dialogs", Json::array()).empty(); })
                          .value("dialogs", Json::array());
  ASSERT_EQ(dialogs.size(), 1u) << "the picker is shown";
  probe.control({{"control", "dialogs-cancel"}});
  EXPECT_EQ(probe.eval("return await window.saved;"), Json::parse(R"({"ok": null})"));
  ::kill(probe.process().pid(), SIGTERM);
  EXPECT_EQ(probe.process().wait(), 0);
}

// The window's colour: the system's when nothing is saved, the saved choice's over the system's.
// The pictures are kept in the build folder to be looked at.
TEST(ShellPage, TakesItsColourFromTheThemeInLightAndDark) {
  XvfbDisplay display;
  NEED_DISPLAY(display);
  struct Case {
    const char* name;
    bool system_dark;    // the desktop's GTK setting
    const char* saved;   // the theme file, or null
    const char* pixel;
  };
  const Case cases[] = {
      {"light", false, nullptr, "#F7F3EF"},
      {"dark", true, nullptr, "#0E0C0A"},
      {"saved-light-over-dark", true, "light", "#F7F3EF"},
      {"saved-dark-over-light", false, "dark", "#0E0C0A"},
  };
  for (const auto& c : cases) {
    Probe probe(display, {}, [&](const std::filesystem::path& home) {
      const std::string dark = c.system_dark ? "1" : "0";
      std::filesystem::create_directories(home / ".config" / "gtk-3.0");
      test_support::write_file(home / ".config" / "gtk-3.0" / "settings.ini",
                               core::as_bytes("[Settings]\ngtk-application-prefer-dark-theme=" + dark + "\n"));
      if (c.saved) test_support::write_file(home / "data" / "theme", core::as_bytes(c.saved));
    });
    ASSERT_TRUE(probe.event("loaded")) << c.name << ": " << probe.errors();
    const auto picture =
        std::filesystem::path(test_support::built_file("screenshots")) / (std::string("window-") + c.name + ".png");
    std::filesystem::create_directories(picture.parent_path());
    probe.eval(kDrawn);
    probe.control({{"control", "snapshot"}, {"path", picture.string()}});
    auto shot = probe.event("snapshot");
    ASSERT_TRUE(shot) << c.name;
    EXPECT_EQ((*shot)["ok"], true) << c.name;
    probe.control({{"control", "window"}});
    EXPECT_EQ(probe.event("window").value_or(Json::object())["background"], c.pixel) << c.name;
    EXPECT_EQ(probe.eval("return matchMedia('(prefers-color-scheme: dark)').matches;"), std::string(c.pixel) == "#0E0C0A")
        << c.name;
    ::kill(probe.process().pid(), SIGTERM);
    EXPECT_EQ(probe.process().wait(), 0) << c.name << ": " << probe.errors();
  }
}

// The web view is private: what the page stores is gone at the next start, and nothing of it is
// written under the home folder.
TEST(ShellPage, KeepsNothingOfThePageBetweenRuns) {
  XvfbDisplay display;
  NEED_DISPLAY(display);
  TempDir home;
  for (int run = 0; run < 2; ++run) {
    Probe probe(display, {}, {}, 9, home.path);
    ASSERT_TRUE(probe.event("loaded")) << probe.errors();
    auto stored = probe.eval(R"js(
      const before = localStorage.getItem('kept');
      localStorage.setItem('kept', 'yes');
      sessionStorage.setItem('kept', 'yes');
      return before;)js");
    EXPECT_EQ(stored, nullptr) << "run " << run;
    ::kill(probe.process().pid(), SIGTERM);
    EXPECT_EQ(probe.process().wait(), 0);
  }
  for (const char* folder : {".local/share/webkitgtk", ".cache/webkitgtk", ".local/share/shell-probe", ".cache/shell-probe"})
    EXPECT_FALSE(std::filesystem::exists(home.path / folder)) << folder;
}

// Under a window manager: a double-click on the page's drag region toggles the window maximised,
// and dragging the region moves it (the pointer driven as a user would, by xdotool).
TEST(ShellPage, TheDragRegionMovesAndMaximisesTheWindow) {
  XvfbDisplay display;
  NEED_DISPLAY(display);
  for (const char* tool : {"/usr/bin/openbox", "/usr/bin/xdotool"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  TempDir dir;
  HarnessProcess manager({"/usr/bin/openbox", "--sm-disable"}, dir.path / "openbox.err",
                         {{"DISPLAY", display.display()}, {"HOME", dir.path.string()}});
  // The window manager runs once it has named its check window on the root window.
  const auto manager_by = std::chrono::steady_clock::now() + kWait;
  while (test_support::command_output("DISPLAY=" + display.display() + " xprop -root _NET_SUPPORTING_WM_CHECK 2>&1")
             .find("window id") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), manager_by) << "openbox did not start: " << text_of(dir.path / "openbox.err");
    std::this_thread::sleep_for(50ms);
  }
  Probe probe(display);
  ASSERT_TRUE(probe.event("loaded")) << probe.errors();
  probe.eval(kDrawn);
  const auto any = [](const Json&) { return true; };
  const Json before = probe.window_when(any);
  ASSERT_EQ(before["maximized"], false) << before.dump();

  const std::string double_click =
      "const bar = document.getElementById('chrome') || document.querySelector('[data-tarnik-drag-region]');"
      "bar.dispatchEvent(new MouseEvent('dblclick', {bubbles: true, button: 0})); return 0;";
  probe.eval(double_click);
  EXPECT_EQ(probe.window_when([](const Json& w) { return w["maximized"] == true; })["maximized"], true);
  probe.eval(double_click);
  const Json restored = probe.window_when([](const Json& w) { return w["maximized"] == false && w["width"] == 1000; });
  EXPECT_EQ(restored["maximized"], false);
  EXPECT_EQ(restored["width"], 1000);

  // A drag of the region: the press reaches the page (which asks the shell to move the window) before
  // the pointer moves. The window manager takes the move a moment after the shell asks for it, so a
  // drag that moved nothing (its motion came before the manager took the move) is made again.
  const std::string xdotool = "DISPLAY=" + display.display() + " /usr/bin/xdotool";
  const std::string id = display.visible_window("^Tarnik Import$");
  ASSERT_FALSE(id.empty());
  probe.eval("window.addEventListener('mousedown', () => window.__probe({pressed: true})); return 0;");
  const Json start = probe.window_when(any);
  Json moved = start;
  for (int drag = 0; drag < 5 && moved["x"] == start["x"]; ++drag) {
    test_support::command_output(xdotool + " mousemove --sync --window " + id + " 300 25 mousedown 1 2>&1");
    ASSERT_TRUE(probe.event("page")) << "the press reached the page";
    test_support::command_output(xdotool + " mousemove_relative --sync 120 80 mouseup 1 2>&1");
    moved = probe.window_when([&](const Json& w) { return w["x"] != start["x"]; }, 5s);
  }
  EXPECT_EQ(moved["x"].get<int>() - start["x"].get<int>(), 120) << start.dump() << " " << moved.dump();
  EXPECT_EQ(moved["y"].get<int>() - start["y"].get<int>(), 80);
  ::kill(probe.process().pid(), SIGTERM);
  EXPECT_EQ(probe.process().wait(), 0);
}

// The desktop's settings portal on a session bus of the test's own: its colour-scheme answers
// `scheme` and SettingChanged tells of a switch.
class SettingsPortal {
 public:
  explicit SettingsPortal(std::uint32_t scheme)
      : daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                 "--address=unix:dir=" + socket_dir_.path.string()}),
        scheme_(scheme) {
    auto line = daemon_.wait_for_line("unix:", kWait);
    if (!line) return;
    address_ = line->substr(0, line->find_first_of("\r\n"));
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, kWait, [&] { return served_; });
  }
  ~SettingsPortal() {
    if (loop_) g_main_loop_quit(loop_);  // the loop is unreferenced by its thread once it ends
    if (thread_.joinable()) thread_.join();
  }
  const std::string& address() const { return address_; }
  bool serving() const { return served_ && connection_; }
  // Tells of a switch once the setting has been read (by then the reader listens for switches), and
  // returns once the reader's connection has received the signal: a ping to it is answered only after
  // the signal that went before it.
  void switch_to(std::uint32_t scheme) {
    scheme_ = scheme;
    tell(g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)));
  }
  // The same for a SettingChanged with these parameters, whatever their shape.
  void tell(GVariant* parameters) {
    {
      std::unique_lock lock(mutex_);
      ready_.wait_for(lock, kWait, [&] { return !reader_.empty(); });
    }
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged", parameters, nullptr);
    std::string reader;
    {
      std::lock_guard lock(mutex_);
      reader = reader_;
    }
    GVariant* pong = g_dbus_connection_call_sync(connection_, reader.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping",
                                                 nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr);
    if (pong) g_variant_unref(pong);
  }

 private:
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer data) {
    auto* portal = static_cast<SettingsPortal*>(data);
    if (std::string_view(method) != "Read") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
      return;
    }
    {
      std::lock_guard lock(portal->mutex_);
      portal->reader_ = g_dbus_method_invocation_get_sender(invocation);
    }
    portal->ready_.notify_all();
    GVariant* inner = g_variant_new_variant(g_variant_new_uint32(portal->scheme_.load()));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", inner));
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.portal.Settings'><method name='Read'>"
          "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/>"
          "</method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {&SettingsPortal::call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
    }
    loop_ = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      served_ = true;
    }
    ready_.notify_all();
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    if (connection_) g_object_unref(connection_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  TempDir socket_dir_;  // the bus's socket goes with it, however the daemon ends
  test_support::ServerProcess daemon_;
  std::atomic<std::uint32_t> scheme_;
  std::string address_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool served_ = false;
  std::string reader_;  // the bus name that read the setting
  GDBusConnection* connection_ = nullptr;
  GMainLoop* loop_ = nullptr;
};

// Where the desktop offers its colour-scheme, the window follows it, and follows a switch while it
// runs; a saved choice keeps its colour through the switch. A SettingChanged of another shape, sent
// first, is passed over.
TEST(ShellPage, FollowsTheDesktopsColourScheme) {
  XvfbDisplay display;
  NEED_DISPLAY(display);
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  struct Case {
    const char* saved;
    const char* before;  // with the portal preferring dark
    const char* after;   // once it switched to light
  };
  for (const Case& c : {Case{nullptr, "#0E0C0A", "#F7F3EF"}, Case{"dark", "#0E0C0A", "#0E0C0A"}}) {
    SettingsPortal portal(1);
    ASSERT_TRUE(portal.serving());
    Probe probe(display, {{"DBUS_SESSION_BUS_ADDRESS", portal.address()}}, [&](const std::filesystem::path& home) {
      if (c.saved) test_support::write_file(home / "data" / "theme", core::as_bytes(c.saved));
    });
    ASSERT_TRUE(probe.event("loaded")) << probe.errors();
    // The colour is the one wanted once the window has taken the setting in, which is asked for
    // again until it shows a change; where no change is wanted, the first look after the switch
    // has reached the shell counts.
    auto background = [&](const char* wanted, bool changes) {
      return probe.window_when([&](const Json& w) { return !changes || w.value("background", "") == wanted; })
          .value("background", "");
    };
    EXPECT_EQ(background(c.before, true), c.before) << (c.saved ? c.saved : "nothing saved");
    for (GVariant* odd : {g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                          g_variant_new("(ssu)", "org.freedesktop.appearance", "color-scheme", 2u),
                          g_variant_new("(i)", 2), g_variant_new("()")})
      portal.tell(odd);
    portal.switch_to(2);
    EXPECT_EQ(background(c.after, std::string_view(c.after) != c.before), c.after) << (c.saved ? c.saved : "nothing saved");
    ::kill(probe.process().pid(), SIGTERM);
    EXPECT_EQ(probe.process().wait(), 0);
  }
}

// WebKit draws the page's labels and text in the faces served with it where the system lacks
// Courier New and Georgia, even where fontconfig offers a look-alike under those names: text drawn
// in the page's --mono and --serif is the same, pixel for pixel, as text drawn in Cousine and
// Gelasio alone.
TEST(ShellPage, DrawsLabelsAndTextInTheFacesServedWithThePage) {
  XvfbDisplay display;
  NEED_DISPLAY(display);
  for (const char* family : {"Courier New", "Georgia"}) {
    if (!test_support::command_output(std::string("fc-list ':family=") + family + "' family").empty())
      GTEST_SKIP() << "this machine has " << family << " itself";
  }
  Probe probe(display);
  ASSERT_TRUE(probe.event("loaded")) << probe.errors();
  const Json differing = probe.eval(R"js(
    const picture = async (font) => {
      await document.fonts.load(font, 'Welcome 0123');
      const canvas = document.createElement('canvas');
      canvas.width = 640;
      canvas.height = 64;
      const g = canvas.getContext('2d');
      g.font = font;
      g.fillText('Welcome to Tarnik 0123', 4, 48);
      return g.getImageData(0, 0, canvas.width, canvas.height).data.join();
    };
    const token = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    const differing = [];
    for (const [style, token_name, face] of [['', '--mono', 'Cousine'], ['bold', '--mono', 'Cousine'],
                                             ['', '--serif', 'Gelasio'], ['italic', '--serif', 'Gelasio']]) {
      const font = (family) => `${style} 40px ${family}`.trim();
      if (await picture(font(token(token_name))) !== await picture(font(face))) differing.push(font(token_name));
    }
    if (await picture('40px Cousine') === await picture('40px monospace')) differing.push('Cousine is not drawn');
    return differing;)js");
  EXPECT_EQ(differing, Json::array()) << "drawn otherwise than in the served faces";
}

}  // namespace
}  // namespace tarnik::app
