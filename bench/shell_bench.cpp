// The window's main loop while the engine works: the real shell (shell-probe) on a virtual display,
// reading a 100,000-message conversation from the simulated phone and exporting it. During the
// export, and for the same time idle beforehand, a 10 ms timer on the main loop records the gaps
// between its ticks and the page times `theme` round trips one after another. Also the time from
// starting the process to a page that has drawn its first frame, over five starts.
//
//   shell_bench SHELL_PROBE
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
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

constexpr char kUdid[] = "00008030-SHELLBENCH01";
constexpr int kMessages = 100'000;

using Probe = bench::ShellProbe;

// Times `theme` round trips, each 10 ms after the last answer, until `until` (a promise expression)
// settles or `ms` pass; answers the sorted times and what `until` gave.
std::string theme_loop(const std::string& until, int ms) {
  // `until` is pasted into the script as text and runs in the page, after `ipc` is declared, so it
  // may use that name. It must turn its own rejection into a value: nothing here catches one, and
  // the loop would then run for all of `ms`. Settling is noticed only between round trips, so the
  // loop can end one trip and 10 ms late. With 200 times, p50 is index 100 and p99 index 198 of
  // the sorted list; with no times, the figures fall back to 0.
  return "const ipc = window.__tarnikIpc; const times = []; let settled = false, value = null;\n"
         "const until = " + until + ";\n"
         "Promise.resolve(until).then((v) => { value = v; settled = true; });\n"
         "const end = performance.now() + " + std::to_string(ms) + ";\n"
         "while (!settled && performance.now() < end) {\n"
         "  const t = performance.now(); await ipc.invoke('theme', {}); times.push(performance.now() - t);\n"
         "  await new Promise((r) => setTimeout(r, 10));\n"
         "}\n"
         "times.sort((a, b) => a - b);\n"
         "return {value, count: times.length, p50: times[Math.floor(times.length * 0.5)] || 0,\n"
         "        p99: times[Math.min(times.length - 1, Math.floor(times.length * 0.99))] || 0, max: times[times.length - 1] || 0};";
}

void print_row(const char* what, const Json& ticks, const Json& theme) {
  // A field that is missing prints as 0, so a row still comes out when the ticks event never
  // arrived and an empty object stands in for it.
  std::printf("%-8s ticks %5d gaps p50 %6.2f ms p99 %6.2f ms max %6.2f ms | theme %4d round trips p50 %6.2f ms p99 %6.2f ms max %6.2f ms\n",
              what, ticks.value("count", 0), ticks.value("p50", 0.0), ticks.value("p99", 0.0), ticks.value("max", 0.0),
              theme.value("count", 0), theme.value("p50", 0.0), theme.value("p99", 0.0), theme.value("max", 0.0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: shell_bench SHELL_PROBE\n");
    return 2;
  }
  const std::string program = argv[1];
  // Line buffering makes each result appear as soon as it is printed, even when the output goes to
  // a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  test_support::XvfbDisplay display;
  if (display.display().empty()) {
    std::fprintf(stderr, "shell_bench: %s\n", display.why().c_str());
    return 1;
  }

  // Start to a shown page.
  std::vector<double> starts;
  // Each start gets a fresh home folder, so none finds what an earlier one left there. No
  // simulated phone exists yet during these starts.
  for (int run = 0; run < 5; ++run) {
    test_support::TempDir home;
    const auto began = std::chrono::steady_clock::now();
    Probe probe(program, display.display(), home.path, 9);
    if (!probe.event("loaded")) {
      std::fprintf(stderr, "shell_bench: the page did not load\n");
      return 1;
    }
    // A frame callback runs before its frame is painted, so the second, nested one shows that the
    // first frame has gone by. The clock is read only after this answer, and before the probe is
    // stopped, so the shutdown is not counted.
    probe.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 0;");
    starts.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    probe.stop();
  }
  // Indexes 2 and 4 below are the median and the slowest only for five sorted starts; they change
  // with the loop's count.
  std::sort(starts.begin(), starts.end());
  std::printf("start to a shown page: median %.3f s, slowest %.3f s (5 starts)\n", starts[2], starts[4]);

  // The conversation, the backup and the phone.
  test_support::MessagesDbBuilder db;
  auto ann = db.add_handle({.id = "+447700900123", .service = "iMessage"});
  auto chat = db.add_chat({.chat_identifier = "+447700900123", .service_name = "iMessage", .members = {ann}});
  // One transaction holds all the inserts; otherwise SQLite would commit each of the 100,000 on
  // its own.
  db.exec("BEGIN");
  // Every third message, from i = 0, is marked as sent by the owner, and the dates rise by 60:
  // 100, 160, 220.
  for (int i = 0; i < kMessages; ++i)
    db.add_message({.guid = "M" + std::to_string(i), .in_chat = chat,
                    .text = "message number " + std::to_string(i) + " of the long conversation",
                    .handle_id = ann, .is_from_me = i % 3 == 0 ? 1 : 0, .date = 100 + i * 60});
  // The commit has to come before db.bytes() is taken for the backup, so that the messages are in
  // it.
  db.exec("COMMIT");
  const auto backup = test_support::build_backup({{.relative_path = test_support::kSmsDbPath, .contents = db.bytes()}});
  phone_sim::BackupUpload upload{.udid = kUdid, .record_size = 32'768};
  for (const auto& [path, file] : backup.files) upload.files[path] = file.bytes;
  auto sim = phone_sim::PhoneSim::on_loopback();
  const auto phone = sim->attach(phone_sim::phone_spec(kUdid));
  sim->trust_new_host(phone, "HOST-1");
  // The backup script is queued before the shell starts, ready for the reading that the page asks
  // for.
  sim->with_phone(phone, [&](phone_sim::PhoneSpec& p) { p.backup_scripts.push_back(phone_sim::whole_backup(upload)); });

  std::fprintf(stderr, "shell_bench: the phone is ready; reading\n");
  test_support::TempDir home;
  Probe probe(program, display.display(), home.path, sim->port());
  if (!probe.event("loaded")) {
    std::fprintf(stderr, "shell_bench: the page did not load\n");
    return 1;
  }
  // The page waits up to 200 pauses of 100 ms for the phone, then up to 1200 for a final phase,
  // and goes on to the listing even if neither came. The conversation's id is kept on `window`
  // because the export below runs in a separate eval.
  auto read = probe.eval(R"js(
    const ipc = window.__tarnikIpc;
    for (let i = 0; i < 200; ++i) {
      const state = await ipc.invoke('device_status', {});
      if (state && state.state === 'connected') break;
      await new Promise((r) => setTimeout(r, 100));
    }
    let last = null;
    const id = ipc.registerChannel((r) => { if (!r.end) last = r.message; });
    await ipc.invoke('start_reading', {opts: {contacts: false, password: ''}, onProgress: ipc.channelTag + ':' + id});
    for (let i = 0; i < 1200 && !(last && ['done', 'error', 'password'].includes(last.phase)); ++i)
      await new Promise((r) => setTimeout(r, 100));
    const list = await ipc.invoke('list_conversations', {search: '', peopleOnly: false});
    window.chatId = list.items[0].id;
    return {last, total: list.total};)js");
  // `total` is there only when the script reached its return, so it tells a finished listing from
  // a script that failed on the way.
  const bool readable = read.is_object() && read.contains("total");
  if (!readable)
    std::fprintf(stderr, "shell_bench: the reading or the listing failed: %s (see %s)\n", read.dump().c_str(),
                 (home.path / "probe.err").c_str());
  else
    std::fprintf(stderr, "shell_bench: read %s; measuring\n", read.dump().c_str());

  // Idle first, then the export, each with the timer on the main loop and the page's round trips.
  probe.process.send(Json{{"control", "ticks-start"}});
  // This promise never settles, so the idle loop runs for its full 3000 ms.
  auto idle_theme = probe.eval(theme_loop("new Promise(() => {})", 3000));
  probe.process.send(Json{{"control", "ticks-stop"}});
  auto idle_ticks = probe.event("ticks").value_or(Json::object());

  // The idle figures were already taken, so they are still printed before the run ends with 1.
  if (!readable) {
    probe.stop();
    print_row("idle", idle_ticks, idle_theme);
    std::printf("export: not measured, the conversation could not be read and listed through the window\n");
    return 1;
  }
  probe.process.send(Json{{"control", "ticks-start"}});
  // A rejected export becomes a value, which ends the loop at once instead of after 600 s. The
  // eval may take 660 s, longer than the loop's own limit, so an export that is too slow still
  // brings back the times, with a null value.
  auto busy_theme = probe.eval(theme_loop(R"js((() => {
      const started = performance.now();
      const id = ipc.registerChannel(() => {});
      return ipc.invoke('export_conversation', {request: {id: window.chatId, from: null, to: null, myName: 'Me',
          theirName: 'Ann', timeZone: 'Europe/London', handles: null}, onStage: ipc.channelTag + ':' + id})
        .then(() => ({ms: performance.now() - started}), (e) => ({rejected: String(e)}));
    })())js", 600'000), 660s);
  probe.process.send(Json{{"control", "ticks-stop"}});
  auto busy_ticks = probe.event("ticks").value_or(Json::object());
  probe.stop();

  // The value is null when time ran out, holds `rejected` when the export failed and `ms` when it
  // finished, so only `ms` counts as success.
  const Json exported = busy_theme.value("value", Json());
  if (!exported.is_object() || !exported.contains("ms")) {
    std::fprintf(stderr, "shell_bench: the export failed: %s\n", busy_theme.dump().c_str());
    return 1;
  }
  std::printf("export of %d messages through the window: %.1f s\n", kMessages, exported["ms"].get<double>() / 1000);
  print_row("idle", idle_ticks, idle_theme);
  print_row("export", busy_ticks, busy_theme);
  const double idle_p99 = idle_ticks.value("p99", 0.0), busy_p99 = busy_ticks.value("p99", 0.0);
  // A busy p99 of 15 ms over an idle one of 10 ms prints 1.50; 0.00 means there was no idle figure
  // to divide by. The limits are only printed for the reader: the exit code does not depend on
  // them.
  std::printf("tick gap p99 during the export / idle: ratio %.2f (at most 2); longest gap %.2f ms (at most 50)\n",
              idle_p99 > 0 ? busy_p99 / idle_p99 : 0.0, busy_ticks.value("max", 0.0));
  std::printf("theme round trip p99 during the export / idle: ratio %.2f\n",
              idle_theme.value("p99", 0.0) > 0 ? busy_theme.value("p99", 0.0) / idle_theme.value("p99", 0.0) : 0.0);
  return 0;
}
