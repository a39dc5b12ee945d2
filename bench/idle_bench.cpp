// The window's cost while nothing changes: the real shell (shell-probe) on a virtual display of its
// own, its page on each screen that waits for the user or the iPhone, reached as a user would with
// the simulated phone in the state that screen waits on. For each screen, the processor time the
// program and its web processes take over a while (30 s unless given) once the screen shows, as a
// share of one core, beside Welcome's, and what the X server took meanwhile (drawing the window).
//
// Two screens wait on the engine rather than the phone: a kept copy opening and the files being
// made. There the page's call is held (its engine method answers nothing), so that only the page's
// own cost is measured, not the unlocking or the export.
//
//   idle_bench SHELL_PROBE [SECONDS]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/shell_probe.hpp"
#include "tests/support/backup.hpp"
#include "tests/support/files.hpp"
#include "tests/support/messages_db.hpp"
#include "tests/support/xvfb.hpp"
#include "tools/phone-sim/backup_exchange.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace {

using namespace tarnik;
using harness::Json;
using namespace std::chrono_literals;

// ---- processor time of a process and its descendants, from /proc

struct ProcStat {
  pid_t parent = 0;
  std::string name;
  unsigned long long ticks = 0;  // user and system time, in clock ticks
};

std::map<pid_t, ProcStat> all_processes() {
  std::map<pid_t, ProcStat> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text;
    if (!std::getline(in, text)) continue;
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) continue;
    // After the name: state, ppid, ... utime is the 12th field after it and stime the 13th.
    found[std::stoi(name)] = {static_cast<pid_t>(std::stol(fields[1])), text.substr(open + 1, close - open - 1),
                              std::stoull(fields[11]) + std::stoull(fields[12])};
  }
  return found;
}

// The processor ticks of `root` and every process below it, by process id.
std::map<pid_t, unsigned long long> tree_ticks(pid_t root) {
  const auto all = all_processes();
  std::set<pid_t> in{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, stat] : all)
      if (!in.count(pid) && in.count(stat.parent)) grew = in.insert(pid).second || grew;
  }
  std::map<pid_t, unsigned long long> ticks;
  for (pid_t pid : in)
    if (auto it = all.find(pid); it != all.end()) ticks[pid] = it->second.ticks;
  return ticks;
}

// This process's own child of that name (the X server it started).
pid_t own_child(const std::string& name) {
  for (const auto& [pid, stat] : all_processes())
    if (stat.parent == ::getpid() && stat.name == name) return pid;
  return -1;
}

// The ticks taken between the two readings, by every process of `after` or, when `only` is given,
// by that one alone.
unsigned long long ticks_since(const std::map<pid_t, unsigned long long>& before,
                               const std::map<pid_t, unsigned long long>& after, pid_t only = 0) {
  unsigned long long sum = 0;
  for (const auto& [pid, t] : after) {
    if (only && pid != only) continue;
    auto it = before.find(pid);
    const unsigned long long start = it == before.end() ? 0 : it->second;
    if (t > start) sum += t - start;
  }
  return sum;
}

// ---- the window

// The shell, with what a user does on its page.
struct Probe : bench::ShellProbe {
  using ShellProbe::ShellProbe;

  // Waits until `condition` (a script expression) holds in the page, for at most 90 s.
  void wait(const std::string& condition, const std::string& what) {
    const Json answer = eval("for (let i = 0; i < 900; ++i) {\n  if (" + condition +
                             ") return true;\n  await new Promise((r) => setTimeout(r, 100));\n}\nreturn false;");
    if (answer != Json(true)) {
      std::fprintf(stderr, "idle_bench: waited in vain for %s (%s)\n", what.c_str(), answer.dump().c_str());
      std::exit(1);
    }
  }
  void click(const std::string& selector) {
    const Json answer = eval("const el = document.querySelector(" + Json(selector).dump() +
                             "); if (!el || el.disabled) return false; el.click(); return true;");
    if (answer != Json(true)) {
      std::fprintf(stderr, "idle_bench: could not press %s (%s)\n", selector.c_str(), answer.dump().c_str());
      std::exit(1);
    }
  }
  void type(const std::string& selector, const std::string& text) {
    eval("const el = document.querySelector(" + Json(selector).dump() + "); el.value = " + Json(text).dump() +
         "; el.dispatchEvent(new Event('input', {bubbles: true})); return true;");
  }
  // The page's engine method answers nothing from now on: the page waits on it for ever.
  void hold(const std::string& method) {
    eval("const { engine } = await import('./engine.js'); engine." + method +
         " = () => new Promise(() => {}); return true;");
  }
};

// ---- the phone

constexpr char kUdid[] = "00008030-IDLEBENCH001";

// A backup of one short conversation, every file sent at once.
phone_sim::BackupUpload small_backup(const std::string& udid) {
  test_support::MessagesDbBuilder db;
  auto ann = db.add_handle({.id = "+447700900123", .service = "iMessage"});
  auto chat = db.add_chat({.chat_identifier = "+447700900123", .service_name = "iMessage", .members = {ann}});
  for (int i = 0; i < 40; ++i)
    db.add_message({.guid = "M" + std::to_string(i), .in_chat = chat, .text = "message " + std::to_string(i),
                    .handle_id = ann, .is_from_me = i % 2, .date = 100 + i * 60});
  const auto backup = test_support::build_backup({{.relative_path = test_support::kSmsDbPath, .contents = db.bytes()}});
  phone_sim::BackupUpload upload{.udid = udid};
  for (const auto& [path, file] : backup.files) upload.files[path] = file.bytes;
  return upload;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Figure {
  std::string screen;
  double program = 0, own = 0, xserver = 0;  // % of one core: all, the program's own process, the X server
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: idle_bench SHELL_PROBE [SECONDS]\n");
    return 2;
  }
  const std::string program = argv[1];
  const int seconds = argc == 3 ? std::atoi(argv[2]) : 30;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  test_support::XvfbDisplay display;
  if (display.display().empty()) {
    std::fprintf(stderr, "idle_bench: %s\n", display.why().c_str());
    return 1;
  }
  const pid_t xserver = own_child("Xvfb");
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto sim = phone_sim::PhoneSim::on_loopback();
  test_support::TempDir home;
  std::vector<Figure> figures;

  // Measures the screen now shown, once it has settled (the first one shown by a new window once the
  // window itself has: its first seconds go on starting up).
  auto measure = [&](Probe& probe, const std::string& screen, std::chrono::seconds settle = 3s) {
    std::this_thread::sleep_for(settle);
    const auto before = tree_ticks(probe.process.pid());
    const auto x_before = tree_ticks(xserver);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = tree_ticks(probe.process.pid());
    const auto x_after = tree_ticks(xserver);
    Figure f{screen, 100.0 * ticks_since(before, after) / (tick * seconds),
             100.0 * ticks_since(before, after, probe.process.pid()) / (tick * seconds),
             100.0 * ticks_since(x_before, x_after) / (tick * seconds)};
    std::fprintf(stderr, "idle_bench: %-40s %6.2f %% (the program itself %5.2f %%, X server %5.2f %%)\n", screen.c_str(),
                 f.program, f.own, f.xserver);
    figures.push_back(f);
  };
  auto start = [&] {
    auto probe = std::make_unique<Probe>(program, display.display(), home.path, sim->port());
    if (!probe->process.next([](const Json& l) { return l.is_object() && l.value("event", "") == "loaded"; }, 60s)) {
      std::fprintf(stderr, "idle_bench: the page did not load (see %s)\n", (home.path / "probe.err").c_str());
      std::exit(1);
    }
    probe->wait("document.documentElement.hasAttribute('data-ready') && document.getElementById('nextBtn')",
                "the first screen");
    return probe;
  };
  auto box_says = [](const std::string& text) {
    return "(document.getElementById('content').textContent || '').includes(" + Json(text).dump() + ")";
  };

  auto probe = start();
  measure(*probe, "Welcome", 15s);
  probe->click("#nextBtn");
  probe->wait("document.getElementById('content').dataset.step === 'safe'", "Staying safe");
  probe->click("#nextBtn");
  probe->wait(box_says("No iPhone on the cable yet."), "Connect");
  measure(*probe, "Connect, no iPhone");

  // Connect with the phone in each state it can wait in; each phone is unplugged afterwards.
  struct Waiting {
    const char* screen;
    const char* says;
    std::function<void(phone_sim::PhoneSpec&)> spec;
    bool trusted = false;  // the phone trusted this computer earlier
    int phones = 1;
  };
  const std::vector<Waiting> waiting = {
      {"Connect, iPhone locked", "Plug your iPhone into this computer with its cable",
       [](phone_sim::PhoneSpec& p) { p.pairing.errors_first.assign(1000, "PasswordProtected"); }},
      {"Connect, Trust asked", "Waiting for you to tap Trust on it.",
       [](phone_sim::PhoneSpec& p) { p.pairing.errors_first.assign(1000, "PairingDialogResponsePending"); }},
      {"Connect, Don't Trust", "Your iPhone said Don't Trust.",
       [](phone_sim::PhoneSpec& p) { p.pairing.outcome = "UserDeniedPairing"; }},
      {"Connect, iPhone not answering", "Talking to your iPhone",
       [](phone_sim::PhoneSpec& p) { p.silent_from = "GetValue"; }, true},
      {"Connect, two iPhones", "More than one iPhone is plugged in.", [](phone_sim::PhoneSpec&) {}, true, 2},
  };
  for (const auto& w : waiting) {
    std::vector<std::uint32_t> attached;
    for (int i = 0; i < w.phones; ++i) {
      auto spec = phone_sim::phone_spec(std::string(kUdid) + std::to_string(attached.size() + 1));
      w.spec(spec);
      attached.push_back(sim->attach(spec));
      if (w.trusted) sim->trust_new_host(attached.back(), "IDLE-BENCH-EARLIER");
    }
    probe->wait(box_says(w.says), w.screen);
    measure(*probe, w.screen);
    for (auto id : attached) sim->detach(id);
    probe->wait(box_says("No iPhone on the cable yet."), "Connect without the phone");
  }

  // The phone that is read: it trusted this computer before; its first reading waits for the
  // passcode, its second sends every file and then nothing more, its third is a whole backup.
  const auto upload = small_backup(kUdid);
  const auto phone = sim->attach(phone_sim::phone_spec(kUdid));
  sim->trust_new_host(phone, "IDLE-BENCH-HOST");
  test_support::PhoneScript passcode, stalled;
  phone_sim::open_backup(passcode, kUdid);
  passcode.expect();
  phone_sim::open_backup(stalled, kUdid);
  phone_sim::upload_backup(stalled, upload);
  stalled.expect();
  sim->with_phone(phone, [&](phone_sim::PhoneSpec& p) {
    p.backup_scripts = {passcode, stalled, phone_sim::whole_backup(upload)};
  });
  probe->wait("!!document.querySelector('#cwBox.ok')", "Connect, connected");
  measure(*probe, "Connect, connected");
  probe->click("#nextBtn");
  probe->wait("!!document.getElementById('spaceCard')", "Before you start");
  measure(*probe, "Before you start");
  probe->click("#nextBtn");
  probe->wait("!!document.getElementById('waitBox')", "the wait for the passcode");
  measure(*probe, "Reading, waiting for the passcode");
  probe->click("#footer [data-act=back-read]");
  probe->wait("!!document.getElementById('spaceCard')", "Before you start again");
  probe->click("#nextBtn");
  probe->wait("!!document.getElementById('rbar') && !!document.getElementById('lockNote')", "a reading under way");
  measure(*probe, "Reading, nothing arriving");
  probe->click("#footer [data-act=stop-ask]");
  probe->click("[data-act=stop-yes]");
  probe->wait("!!document.getElementById('spaceCard')", "Before you start after Stop");
  probe->click("#nextBtn");
  probe->wait("!!document.getElementById('doneBox') && !!document.querySelector('[data-act=keep-open]')",
              "the reading done");
  probe->click("[data-act=keep-open]");
  probe->wait("!!document.getElementById('kp1')", "the keep sheet");
  probe->type("#kp1", "an idle password");
  probe->type("#kp2", "an idle password");
  probe->click("#kpKeep");
  probe->wait("!!document.getElementById('keptNote')", "the copy kept");
  probe->click("#nextBtn");
  probe->wait("document.getElementById('content').dataset.step === 'conv' && !document.getElementById('nextBtn').disabled",
              "a conversation chosen");
  probe->click("#nextBtn");
  probe->wait("!!document.getElementById('optsSub')", "Dates and options");
  probe->hold("exportConversation");
  probe->click("#nextBtn");
  probe->wait("!!document.getElementById('wstages')", "the files being made");
  measure(*probe, "Making files");
  probe->stop();

  // The kept copy, opened in a new run.
  probe = start();
  probe->wait("!!document.getElementById('keptCard')", "the kept copy's card");
  probe->click("[data-act=kept-open]");
  probe->type("#kpw", "an idle password");
  probe->hold("openKeptCopy");
  probe->click("#keptGo");
  probe->wait("!!document.getElementById('keptOpening')", "the kept copy opening");
  // A new window: it settles as long as the first one did on Welcome.
  measure(*probe, "A kept copy opening", 15s);
  probe->stop();

  const Figure& welcome = figures.front();
  std::printf("idle screens over %d s, %% of one core for the program and its web processes (aim: at most 3 %%), "
              "of it the program's own process, and the X server's beside (load %s)\n", seconds, load_average().c_str());
  for (const Figure& f : figures) {
    std::printf("idle screen %-34s %6.2f %%   anchor %-8s %6.2f %%   ratio %6.2f   the program itself %5.2f %%   "
                "X server %5.2f %%\n",
                f.screen.c_str(), f.program, "Welcome", welcome.program,
                welcome.program > 0 ? f.program / welcome.program : 0.0, f.own, f.xserver);
  }
  return 0;
}
