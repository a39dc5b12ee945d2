// One road through the command harness with the simulated phone, as the page walks it: the phone's
// state, the estimate, a reading of an encrypted backup and its password, the list, an export and
// copies of its files, keeping the copy and opening it again, the clean-up, and quit.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "engine/core/encoding.hpp"
#include "tests/support/backup.hpp"
#include "tests/support/files.hpp"
#include "tests/support/messages_db.hpp"
#include "tests/support/source_paths.hpp"
#include "tools/command-harness/harness_process.hpp"
#include "tools/phone-sim/backup_exchange.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace tarnik::app {
namespace {

namespace fs = std::filesystem;
using harness::HarnessProcess;
using harness::Json;
using namespace std::chrono_literals;

constexpr char kUdid[] = "00008030-COMMANDROAD1";
constexpr char kBackupPassword[] = "swordfish";
constexpr char kKeepPassword[] = "correct horse";

phone_sim::BackupUpload encrypted_upload() {
  test_support::MessagesDbBuilder db;
  auto ann = db.add_handle({.id = "+447700900123", .service = "iMessage"});
  auto chat = db.add_chat({.chat_identifier = "+447700900123", .service_name = "iMessage", .members = {ann}});
  db.add_message({.guid = "M1", .in_chat = chat, .text = "Hi", .handle_id = ann, .date = 100});
  db.add_message({.guid = "M2", .in_chat = chat, .text = "Hello back", .is_from_me = true, .date = 200});
  const auto backup = test_support::build_backup(
      {{.relative_path = test_support::kSmsDbPath, .contents = db.bytes()}}, {.password = kBackupPassword});
  phone_sim::BackupUpload upload{.udid = kUdid, .record_size = 4096};
  for (const auto& [path, file] : backup.files) upload.files[path] = file.bytes;
  return upload;
}

using test_support::text_of;

class Road {
 public:
  explicit Road(HarnessProcess& harness) : harness_(harness) {}

  // Calls `cmd` and gives its answer line.
  Json call(const std::string& cmd, Json args = Json::object(), std::chrono::milliseconds limit = 30s) {
    const int id = ++next_id_;
    harness_.send(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    auto answer = harness_.next([id](const Json& line) { return line.contains("id") && line["id"] == id; }, limit);
    return answer ? *answer : Json{{"error", "(no answer to " + cmd + ")"}};
  }
  Json ok(const std::string& cmd, Json args = Json::object(), std::chrono::milliseconds limit = 30s) {
    Json answer = call(cmd, std::move(args), limit);
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", Json());
  }
  // The next message on channel `n` that `wanted` accepts.
  std::optional<Json> message(int n, const std::function<bool(const Json&)>& wanted, std::chrono::milliseconds limit = 30s) {
    auto line = harness_.next(
        [&](const Json& l) { return l.value("channel", -1) == n && l.contains("message") && wanted(l["message"]); }, limit);
    if (!line) return std::nullopt;
    return (*line)["message"];
  }

 private:
  HarnessProcess& harness_;
  int next_id_ = 0;
};

TEST(CommandRoad, FromTheDevicesStateToQuit) {
  test_support::TempDir dir;
  // usbmuxd on a socket of the test's own, as the demo runs it.
  const fs::path socket = dir.path / "usbmuxd";
  auto sim = phone_sim::PhoneSim::on_unix_socket(socket);
  const std::uint32_t phone = sim->attach(phone_sim::phone_spec(kUdid));
  sim->trust_new_host(phone, "HOST-1");
  sim->with_phone(phone, [](phone_sim::PhoneSpec& p) { p.backup_scripts.push_back(phone_sim::whole_backup(encrypted_upload())); });

  const fs::path data = dir.path / "data", downloads = dir.path / "Downloads";
  HarnessProcess harness(
      {test_support::built_file("tools/command-harness/command-harness"), "--data-dir", data.string(), "--downloads",
       downloads.string(), "--usbmuxd", "unix:" + socket.string()},
      dir.path / "harness.err");
  ASSERT_TRUE(harness.next([](const Json& l) { return l.value("event", "") == "ready"; })) << text_of(dir.path / "harness.err");
  Road road(harness);

  EXPECT_EQ(road.ok("recover_leftovers"), (Json{{"found", false}, {"copyLeft", false}, {"partsLeft", false}, {"ended", false}}));
  // The page subscribes, then asks; the first change it is sent is the phone connecting.
  EXPECT_EQ(road.ok("watch_device", {{"onChange", "tarnik-channel:1"}}), nullptr);
  Json state = road.ok("device_status");
  if (state["state"] != "connected") {
    auto change = road.message(1, [](const Json& m) { return m["state"] == "connected"; });
    ASSERT_TRUE(change) << "the phone never connected";
    state = *change;
  }
  EXPECT_EQ(state["model"].is_string(), true) << state.dump();
  EXPECT_FALSE(state.contains("count"));

  const Json preflight = road.ok("preflight");
  ASSERT_TRUE(preflight.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : preflight.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"estimateMinutes", "estimateLowMinutes", "estimateHighMinutes", "needBytes",
                                            "freeBytes", "hasBackupPassword", "usedGB", "keep"}));

  // An encrypted backup read without its password waits for it; the password opens the copy.
  EXPECT_EQ(road.ok("start_reading", {{"opts", {{"contacts", false}}}, {"onProgress", "tarnik-channel:2"}}), nullptr);
  auto first = road.message(2, [](const Json&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Json::parse(R"({"phase":"waitPasscode","percent":0.0,"receivedBytes":0,"keptBytes":0,"etaMinutes":0,"found":[]})"));
  auto needed = road.message(2, [](const Json& m) { return m["phase"] == "error" || m["phase"] == "done"; }, 60s);
  ASSERT_TRUE(needed);
  EXPECT_EQ((*needed)["code"], "password-needed") << needed->dump();
  EXPECT_EQ(road.ok("check_password", {{"password", "wrong"}}), false);
  EXPECT_EQ(road.ok("check_password", {{"password", kBackupPassword}}), true);
  EXPECT_TRUE(road.message(2, [](const Json& m) { return m["phase"] == "done"; }));
  EXPECT_EQ(road.call("check_password", {{"password", kBackupPassword}})["error"], "the messages are not ready");

  const Json list = road.ok("list_conversations", {{"search", ""}, {"peopleOnly", false}});
  ASSERT_TRUE(list.is_object());
  ASSERT_EQ(list["items"].size(), 1u) << list.dump();
  EXPECT_EQ(list["total"], 1);
  const Json& ann = list["items"][0];
  EXPECT_EQ(ann["isGroup"], false);
  EXPECT_TRUE(ann.contains("handles"));
  EXPECT_FALSE(ann.contains("participants"));

  const Json result = road.ok("export_conversation", {{"request", {{"id", ann["id"]}, {"timeZone", "UTC"}}},
                                                      {"onStage", "tarnik-channel:3"}});
  ASSERT_TRUE(result.is_object());
  ASSERT_EQ(result["files"].size(), 3u) << result.dump();
  EXPECT_EQ(result["counts"]["total"], 2);
  EXPECT_EQ(road.message(3, [](const Json&) { return true; }), Json("transcript"));
  EXPECT_EQ(road.message(3, [](const Json&) { return true; }), Json("fingerprints"));
  const std::string text_name = result["files"][0]["name"];
  EXPECT_TRUE(fs::exists(downloads / text_name));

  // Copies into the export's own folder, through the harness's picker.
  harness.send(Json{{"control", "picker"}, {"folder", downloads.string()}});
  const Json saved = road.ok("save_files");
  EXPECT_EQ(saved["folder"], downloads.string());
  ASSERT_EQ(saved["files"].size(), 3u);
  EXPECT_NE(saved["files"][0].get<std::string>().find(" (2)"), std::string::npos) << saved.dump();
  EXPECT_EQ(text_of(downloads / saved["files"][0].get<std::string>()), text_of(downloads / text_name));

  // Kept under a password, closed, and opened again from the kept copy alone.
  EXPECT_EQ(road.call("keep_copy", {{"request", Json::object()}})["error"], "the password is too short");
  EXPECT_EQ(road.ok("keep_copy", {{"request", {{"password", kKeepPassword}, {"extra", 1}}}}, 60s), nullptr);
  Json kept = road.ok("kept_copy");
  EXPECT_EQ(kept["kept"], true);
  EXPECT_EQ(kept["open"], true);
  EXPECT_EQ(kept["openKept"], true);
  EXPECT_EQ(road.ok("stop_reading"), nullptr);
  EXPECT_EQ(road.ok("open_kept_copy", {{"password", "not it at all"}}, 60s), false);
  EXPECT_EQ(road.ok("open_kept_copy", {{"password", kKeepPassword}}, 60s), true);
  EXPECT_EQ(road.ok("list_conversations", {{"search", "7700"}, {"peopleOnly", true}})["items"].size(), 1u);

  // The clean-up: what is there, then everything but the trust, item by item. No installer is
  // looked for on Linux: another edition's in Downloads is the user's own file.
  test_support::write_file(downloads / "Tarnik Import 1.0.7.dmg", core::as_bytes("an installer"));
  const Json plan = road.ok("clean_up_plan");
  EXPECT_EQ(plan["files"]["count"], 3) << plan.dump();
  EXPECT_GT(plan["copyBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(plan["installer"], nullptr);
  EXPECT_EQ(road.ok("clean_up", {{"what", {{"files", true}, {"removeCopy", true}}}, {"onItem", "tarnik-channel:4"}}, 60s),
            Json::array());
  EXPECT_EQ(road.message(4, [](const Json&) { return true; }), Json("files"));
  EXPECT_EQ(road.message(4, [](const Json&) { return true; }), Json("copy"));
  EXPECT_FALSE(fs::exists(downloads / text_name));
  EXPECT_TRUE(fs::exists(downloads / saved["files"][0].get<std::string>()));  // the copies are the user's
  EXPECT_TRUE(fs::exists(downloads / "Tarnik Import 1.0.7.dmg"));

  // quit's own answer races the end of the loop it asked to end; the exit is what counts.
  harness.send(Json{{"id", "quit"}, {"cmd", "quit"}});
  EXPECT_TRUE(harness.next([](const Json& l) { return l.value("event", "") == "window-hidden"; }));
  EXPECT_TRUE(harness.next([](const Json& l) { return l.value("event", "") == "exit-requested" && l["code"] == 0; }));
  EXPECT_EQ(harness.wait(), 0);
  EXPECT_FALSE(fs::exists(data / "instance"));
  EXPECT_FALSE(fs::exists(data / "work")) << "the work folder is left";
}

// A plain backup of one conversation of `messages` messages.
phone_sim::BackupUpload plain_upload(int messages) {
  test_support::MessagesDbBuilder db;
  db.add_ordinary_messages(messages);
  const auto backup = test_support::build_backup({{.relative_path = test_support::kSmsDbPath, .contents = db.bytes()}});
  phone_sim::BackupUpload upload{.udid = kUdid, .record_size = 4096};
  for (const auto& [path, file] : backup.files) upload.files[path] = file.bytes;
  return upload;
}

// One conversation long enough that its export takes seconds: it is still being made when the
// command that cuts it short arrives.
phone_sim::BackupUpload long_conversation_upload() { return plain_upload(40'000); }

// A plain backup of one conversation of one message of 30 MB, in short lines: the PDF's layout of
// it takes many seconds, and it is one message.
phone_sim::BackupUpload long_message_upload() {
  std::string text;
  while (text.size() < 30'000'000) text += "One line of a very long message, the same words again and again.\n";
  test_support::MessagesDbBuilder db;
  auto ann = db.add_handle({.id = "+447700900123", .service = "iMessage"});
  auto chat = db.add_chat({.chat_identifier = "+447700900123", .service_name = "iMessage", .members = {ann}});
  db.add_message({.guid = "M1", .in_chat = chat, .text = text, .handle_id = ann, .date = 100});
  const auto backup = test_support::build_backup({{.relative_path = test_support::kSmsDbPath, .contents = db.bytes()}});
  phone_sim::BackupUpload upload{.udid = kUdid, .record_size = 4096};
  for (const auto& [path, file] : backup.files) upload.files[path] = file.bytes;
  return upload;
}

// Every entry of a folder that is there, by name.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The harness over a phone that holds `upload`, read and listed.
class ConversationRead {
 public:
  explicit ConversationRead(const phone_sim::BackupUpload& upload)
      : sim_(phone_sim::PhoneSim::on_unix_socket(dir.path / "usbmuxd")) {
    const std::uint32_t phone = sim_->attach(phone_sim::phone_spec(kUdid));
    sim_->trust_new_host(phone, "HOST-1");
    sim_->with_phone(phone, [&](phone_sim::PhoneSpec& p) { p.backup_scripts.push_back(phone_sim::whole_backup(upload)); });
    harness = start();
    road.emplace(*harness);
    EXPECT_TRUE(harness->next([](const Json& l) { return l.value("event", "") == "ready"; })) << errors();
    road->ok("recover_leftovers");
    const auto deadline = std::chrono::steady_clock::now() + HarnessProcess::kPatience;
    while (road->ok("device_status")["state"] != "connected" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    road->ok("start_reading", {{"opts", {{"contacts", false}}}, {"onProgress", "tarnik-channel:1"}});
    auto done = road->message(1, [](const Json& m) { return m["phase"] == "done" || m["phase"] == "error"; },
                              HarnessProcess::kPatience);
    EXPECT_TRUE(done && (*done)["phase"] == "done") << (done ? done->dump() : "no end to the reading");
    list = road->ok("list_conversations", {{"search", ""}, {"peopleOnly", false}});
  }
  // The export of the first conversation listed, as the page asks for it.
  Json export_request() const {
    return {{"request", {{"id", list["items"][0]["id"]}, {"timeZone", "UTC"}}}, {"onStage", "tarnik-channel:2"}};
  }

  std::unique_ptr<HarnessProcess> start() {
    return std::make_unique<HarnessProcess>(
        std::vector<std::string>{test_support::built_file("tools/command-harness/command-harness"), "--data-dir",
                                 data.string(), "--downloads", downloads.string(), "--usbmuxd",
                                 "unix:" + (dir.path / "usbmuxd").string()},
        dir.path / "harness.err");
  }
  std::string errors() const { return text_of(dir.path / "harness.err"); }

  test_support::TempDir dir;
  const fs::path data = dir.path / "data", downloads = dir.path / "Downloads";
  std::unique_ptr<HarnessProcess> harness;
  std::optional<Road> road;
  Json list;

 private:
  std::unique_ptr<phone_sim::PhoneSim> sim_;
};

// The same with an export of the long conversation begun: its first stage has been sent when the
// constructor ends.
class ExportUnderWay : public ConversationRead {
 public:
  explicit ExportUnderWay(const phone_sim::BackupUpload& upload) : ConversationRead(upload) {
    harness->send(Json{{"id", "export"}, {"cmd", "export_conversation"}, {"args", export_request()}});
    EXPECT_EQ(road->message(2, [](const Json&) { return true; }), Json("transcript"));
  }
};

// Exit & Wipe, Esc twice and "Stop and close" reach the program as quit; the harness's input ending is
// the program ending without it, as a stop signal ends the window. Either way the export under way
// is stopped where it stands: the process ends within the quit's limit rather than when the files
// would have been made, and nothing of the export is left.
TEST(CommandRoad, AnExportUnderWayEndsWithTheProgramLeavingNothing) {
  const phone_sim::BackupUpload upload = long_conversation_upload();
  for (const bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "quit" : "the input ends");
    ExportUnderWay under_way(upload);
    if (quit) under_way.harness->send(Json{{"id", "quit"}, {"cmd", "quit"}});
    else under_way.harness->close_input();
    EXPECT_EQ(under_way.harness->wait(), 0) << under_way.errors();

    EXPECT_EQ(entries_of(under_way.downloads), std::vector<std::string>{}) << "the export wrote after the end";
    EXPECT_FALSE(fs::exists(under_way.data / "work" / "making-files"));
    EXPECT_FALSE(fs::exists(under_way.data / "instance"));
    // The next start is not told that the program is still open.
    auto next = under_way.start();
    EXPECT_TRUE(next->next([](const Json& l) { return l.value("event", "") == "ready"; })) << under_way.errors();
    next->close_input();
    EXPECT_EQ(next->wait(), 0);
  }
}

// A quit while the PDF of one very long message is laid out: the export hears the stop within the
// message, and the process ends as the window's does, at once, leaving nothing of the export.
TEST(CommandRoad, AQuitWithinOneLongMessageEndsTheProgramAtOnce) {
  ExportUnderWay under_way(long_message_upload());
  // Its text is made in about a second of the harness's work, its PDF laid out in several more: two
  // seconds of work after the export's first stage it is within the layout, which hears no stop
  // between messages before the message ends.
  const auto from = under_way.harness->processor_time();
  const auto deadline = std::chrono::steady_clock::now() + HarnessProcess::kPatience;
  while (under_way.harness->processor_time() < from + 2s && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  under_way.harness->send(Json{{"id", "quit"}, {"cmd", "quit"}});
  const std::optional<int> code = under_way.harness->wait_for(4s);
  ASSERT_TRUE(code) << "the process still ran 4 s after the quit";
  EXPECT_EQ(*code, 0) << under_way.errors();
  EXPECT_EQ(entries_of(under_way.downloads), std::vector<std::string>{}) << "the export wrote after the end";
  EXPECT_FALSE(fs::exists(under_way.data / "work" / "making-files"));
}

// The clean-up of the files made never says gone what an export under way writes after it.
TEST(CommandRoad, TheCleanUpOfFilesStopsAnExportUnderWayFirst) {
  ExportUnderWay under_way(long_conversation_upload());
  Road& road = *under_way.road;
  const Json left = road.ok("clean_up", {{"what", {{"files", true}}}, {"onItem", "tarnik-channel:3"}}, 60s);
  auto exported = under_way.harness->next([](const Json& l) { return l.value("id", Json()) == "export"; });
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->value("error", Json()), "the files could not be made") << exported->dump();
  EXPECT_EQ(left, Json::array());
  EXPECT_EQ(entries_of(under_way.downloads), std::vector<std::string>{});
  EXPECT_EQ(road.ok("clean_up_plan")["files"]["count"], 0);
}

// Twenty saves asked at once, then ten folders chosen: the ten copies are made while the other
// saves wait their turn (they hold no thread the copies need), each under names of its own in the
// one folder; each answer says what is on disk. A quit while the rest still wait ends the program,
// and nothing more is written.
TEST(CommandRoad, SavesAskedAtOnceTakeTurnsUntilTheQuit) {
  ConversationRead read(plain_upload(20));
  Road& road = *read.road;
  const Json made = road.ok("export_conversation", read.export_request());
  ASSERT_EQ(made["files"].size(), 3u) << made.dump();
  std::vector<std::string> exported;
  for (const Json& file : made["files"]) exported.push_back(text_of(read.downloads / file["name"].get<std::string>()));
  const fs::path saved = read.dir.path / "Saved";
  fs::create_directories(saved);

  constexpr int kSaves = 20, kChosen = 10;
  for (int i = 0; i < kSaves; ++i) read.harness->send(Json{{"id", "save-" + std::to_string(i)}, {"cmd", "save_files"}});
  for (int i = 0; i < kChosen; ++i) read.harness->send(Json{{"control", "picker"}, {"folder", saved.string()}});
  auto a_save = [](const Json& line) { return line.value("id", Json()).is_string() && line["id"].get<std::string>().starts_with("save-"); };
  std::set<std::string> names;
  const auto deadline = std::chrono::steady_clock::now() + HarnessProcess::kPatience;
  for (int i = 0; i < kChosen; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto answer = read.harness->next(a_save, std::max(left, 0ms));
    ASSERT_TRUE(answer) << "only " << i << " of the chosen folders were saved in";
    ASSERT_TRUE(answer->contains("ok")) << answer->dump();
    const Json& saved_files = (*answer)["ok"];
    EXPECT_EQ(saved_files["folder"], saved.string());
    ASSERT_EQ(saved_files["files"].size(), 3u) << answer->dump();
    for (std::size_t f = 0; f < 3; ++f) {
      const std::string name = saved_files["files"][f];
      EXPECT_TRUE(names.insert(name).second) << name << " was answered twice";
      EXPECT_TRUE(text_of(saved / name) == exported[f]) << name << " is not the export's file";
    }
  }

  // The eleventh picker shows, nine saves wait behind it; the quit ends them all.
  read.harness->send(Json{{"id", "quit"}, {"cmd", "quit"}});
  EXPECT_EQ(read.harness->wait(), 0) << read.errors();
  while (auto late = read.harness->next(a_save)) {
    EXPECT_FALSE(late->contains("ok") && !(*late)["ok"].is_null()) << "saved after the quit: " << late->dump();
    EXPECT_NE(late->value("error", Json()), "the files could not be saved there") << late->dump();
  }
  EXPECT_EQ(entries_of(saved), std::vector<std::string>(names.begin(), names.end()));
}

}  // namespace
}  // namespace tarnik::app
