// list_conversations through the command harness beside the Session's list_step alone, on the same
// 5,000-conversation store read from the simulated phone, measured side by side in alternating rounds.
//
// harness   the command harness (the program's dispatcher, command task, step runner and JSON writer,
//           and its output line) started over the simulated phone's usbmuxd; it reads the backup as
//           the page has it do, then each round sends one list_conversations line and times until
//           the whole answer line has arrived.
// anchor    a Session in this process that read the same backup: each round runs list_step through
//           the step runner and waits for its value.
// Both list the cached rows after a first listing (the page asks again at every search keystroke),
// with the empty search and then a search that keeps few rows. The aim: the harness at most 1.2x
// the anchor. Arguments: rounds (default 15).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/page_json.hpp"
#include "engine/core/sqlite_memory.hpp"
#include "engine/session/closing.hpp"
#include "engine/session/device_status.hpp"
#include "engine/session/listing.hpp"
#include "engine/session/reading.hpp"
#include "engine/session/session.hpp"
#include "tests/support/backup.hpp"
#include "tests/support/files.hpp"
#include "tests/support/messages_db.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/source_paths.hpp"
#include "tools/command-harness/harness_process.hpp"
#include "tools/phone-sim/backup_exchange.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace {

using namespace tarnik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kUdid[] = "00008030-BENCHLIST001";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "command_list_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 5,000 conversations: 4,500 chats each with a person of its own, 500 groups of three of them, and
// 50,000 messages.
test_support::Bytes store_bytes() {
  test_support::MessagesDbBuilder db;
  db.exec(R"(
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4500)
      INSERT INTO handle (ROWID, id, service) SELECT i, printf('+4477009%05d', i), 'iMessage' FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
      INSERT INTO chat (ROWID, guid, chat_identifier, service_name, style, display_name)
      SELECT i, printf('chat-%d', i), printf('+4477009%05d', (i - 1) % 4500 + 1),
             CASE WHEN i % 3 = 0 THEN 'SMS' ELSE 'iMessage' END,
             CASE WHEN i > 4500 THEN 43 ELSE 45 END, CASE WHEN i > 4500 THEN printf('Group %d', i) END FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4500)
      INSERT INTO chat_handle_join SELECT i, i FROM n;
    WITH RECURSIVE n(i) AS (SELECT 4501 UNION ALL SELECT i + 1 FROM n WHERE i < 5000), m(k) AS (VALUES (0), (1), (2))
      INSERT INTO chat_handle_join SELECT i, (i * 7 + k * 13) % 4500 + 1 FROM n, m;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
      INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, date, associated_message_type, item_type)
      SELECT i, printf('m-%d', i), 'hello there', (i - 1) % 4500 + 1, i % 2, 700000000000000000 + i * 1000000000, 0, 0
      FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
      INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT (i - 1) % 5000 + 1, i, 0 FROM n;
    COMMIT;
  )");
  return db.bytes();
}

// The page's channel in this process: notes the reading's end.
struct Page {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<session::ReadProgress> last;

  session::ProgressSink sink() {
    return std::make_shared<const std::function<void(session::ReadProgress)>>([this](session::ReadProgress m) {
      if (m.phase == session::ReadPhase::Reading || m.phase == session::ReadPhase::WaitPasscode) return;
      std::lock_guard lock(mutex);
      last = std::move(m);
      changed.notify_all();
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  if (rounds < 1) return 2;
  core::install_sqlite_memory();
  test_support::TempDir dir;

  const auto backup = test_support::build_backup({{.relative_path = test_support::kSmsDbPath, .contents = store_bytes()}});
  phone_sim::BackupUpload upload{.udid = kUdid, .record_size = 65536};
  for (const auto& [path, file] : backup.files) upload.files[path] = file.bytes;
  auto sim = phone_sim::PhoneSim::on_loopback();
  const std::uint32_t phone = sim->attach(phone_sim::phone_spec(kUdid));
  sim->trust_new_host(phone, "HOST-1");
  sim->with_phone(phone, [&](phone_sim::PhoneSpec& p) {
    p.backup_scripts.push_back(phone_sim::whole_backup(upload));
    p.backup_scripts.push_back(phone_sim::whole_backup(upload));
  });

  // The anchor's Session reads the backup first.
  device::EngineConfig config;
  config.work_dir = dir.path / "work";
  config.downloads = dir.path / "Downloads";
  config.usbmuxd_address = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), sim->port());
  config.watch_interval = std::chrono::milliseconds(50);
  fs::create_directories(config.work_dir);
  session::Session engine(std::move(config));
  engine.shared()->free_space = [](const fs::path&) -> Expected<std::uint64_t, core::IoError> { return 1ull << 40; };
  {
    auto step = [](std::shared_ptr<session::SessionShared> s) { return session::device_snapshot(std::move(s)); };
    (void)test_support::run_task(session::run_step(engine, step));
    for (int i = 0; i < 500 && !session::connected_facts(*engine.shared()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Page page;
    auto start = [sink = page.sink()](std::shared_ptr<session::SessionShared> s) {
      return session::begin_reading(std::move(s), session::StartOptions{}, sink);
    };
    if (!test_support::run_task(session::run_step(engine, start))) fail("the anchor's reading did not start");
    std::unique_lock lock(page.mutex);
    page.changed.wait_for(lock, std::chrono::seconds(60), [&] { return page.last.has_value(); });
    if (!page.last || page.last->phase != session::ReadPhase::Done) fail("the anchor's reading did not end with done");
  }
  auto list_alone = [&](const std::string& search) {
    auto step = [search](std::shared_ptr<session::SessionShared> s) { return session::list_step(std::move(s), search, false); };
    const auto start = Clock::now();
    auto list = test_support::run_task(session::run_step(engine, step));
    const double ms = ms_since(start);
    if (!list) fail("list_step: " + list.error().text());
    const auto writing = Clock::now();
    const std::string written = app::write_conversation_list(*list);
    return std::tuple{ms, list->items.size(), ms_since(writing)};
  };

  // The harness reads it next, as the page would have it.
  harness::HarnessProcess harness({test_support::built_file("tools/command-harness/command-harness"), "--data-dir",
                                   (dir.path / "data").string(), "--downloads", (dir.path / "Downloads").string(), "--usbmuxd",
                                   "127.0.0.1:" + std::to_string(sim->port())},
                                  dir.path / "harness.err");
  auto wait_line = [&](const std::function<bool(const json&)>& wanted) {
    for (;;) {
      auto line = harness.next_text(std::chrono::seconds(60));
      if (!line) fail("the harness stopped answering");
      if (wanted(json::parse(*line, nullptr, false))) return;
    }
  };
  wait_line([](const json& l) { return l.value("event", "") == "ready"; });
  for (int i = 0; i < 100; ++i) {
    harness.send(json{{"id", "status"}, {"cmd", "device_status"}}.dump());
    bool connected = false;
    wait_line([&](const json& l) {
      if (l.value("id", "") != "status") return false;
      connected = l["ok"]["state"] == "connected";
      return true;
    });
    if (connected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  harness.send(json{{"id", "start"}, {"cmd", "start_reading"},
                    {"args", {{"opts", {{"contacts", false}}}, {"onProgress", "tarnik-channel:1"}}}}
                   .dump());
  wait_line([](const json& l) {
    if (l.value("channel", 0) != 1 || !l.contains("message")) return false;
    const std::string phase = l["message"].value("phase", "");
    if (phase == "error" || phase == "cableOut") fail("the harness's reading failed: " + l.dump());
    return phase == "done";
  });
  int id = 0;
  auto list_through_harness = [&](const std::string& search) {
    const std::string line = json{{"id", ++id}, {"cmd", "list_conversations"},
                                  {"args", {{"search", search}, {"peopleOnly", false}}}}
                                 .dump();
    const auto start = Clock::now();
    harness.send(line);
    auto answer = harness.next_text(std::chrono::seconds(60));
    const double ms = ms_since(start);
    if (!answer || answer->find("\"ok\":") == std::string::npos) fail("list_conversations: " + answer.value_or("(none)"));
    return std::pair{ms, answer->size()};
  };

  for (const std::string search : {"", "group 47"}) {
    // The first listing of each copy fills its cache; it is not counted.
    const auto [first_alone, items, first_writing] = list_alone(search);
    const auto [first_harness, bytes] = list_through_harness(search);
    std::vector<double> alone, through, writing;
    for (int r = 0; r < rounds; ++r) {
      through.push_back(list_through_harness(search).first);
      const auto [ms, count, written_ms] = list_alone(search);
      alone.push_back(ms);
      writing.push_back(written_ms);
    }
    const double a = median(alone), h = median(through);
    std::printf("%-44s %8.2f ms   anchor %-22s %8.2f ms   ratio %.2f (aim <= 1.2)\n",
                fmt::format("list_conversations \"{}\", {} items, {} B", search, items, bytes).c_str(), h,
                "list_step alone", a, h / a);
    std::printf("  first listings: harness %.2f ms, list_step %.2f ms; medians of %d rounds; the page JSON "
                "alone %.2f ms\n", first_harness, first_alone, rounds, median(writing));
  }

  harness.send(json{{"control", "exit"}}.dump());
  harness.wait();
  auto stop = [](std::shared_ptr<session::SessionShared> s) { return session::stop_current(std::move(s)); };
  (void)test_support::run_task(session::run_step(engine, stop));
  return 0;
}
