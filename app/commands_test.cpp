// The commands in the process, with the test shell's window and picker: the theme and the close
// guard, the five answers that stand in once the engine runtime has gone, and save_files (the names
// it passes over among them).
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/app_folders.hpp"
#include "app/command_arguments.hpp"
#include "app/test_shell.hpp"
#include "engine/core/encoding.hpp"
#include "engine/core/hash.hpp"
#include "engine/core/platform/user_folders.hpp"
#include "engine/session/copies.hpp"
#include "engine/session/placing_records.hpp"
#include "tests/support/files.hpp"

namespace tarnik::app {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

using test_support::text_of;

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() : context_(build_app_context(embedded_page_files())) {}
  ~CommandsTest() override {
    if (app_) app_->exit();
  }

  // An App set up over the temporary folder, its watcher looking where nothing listens.
  void set_up() {
    const asio::ip::tcp::endpoint nobody(asio::ip::address_v4::loopback(), 9);
    app_.emplace(shell_, context_, SetupOptions{data_, downloads_, nobody});
    auto end = app_->setup();
    ASSERT_TRUE(end) << end.error().text();
  }
  // An App without setup: no Session, the app data folder named by hand.
  void without_setup() {
    app_.emplace(shell_, context_, SetupOptions{});
    app_->state().app_data = data_;
  }

  std::string call(const std::string& name, const std::string& json = "{}") {
    auto parsed = parse_json_noting_duplicates(json);
    EXPECT_TRUE(parsed) << json;
    const std::size_t before = shell_.answers_now();
    EXPECT_TRUE(app_->dispatch({name, Arguments::from(parsed->value, parsed->duplicates), shell_.reply()}));
    return shell_.answer(before);
  }
  std::vector<std::string> window_calls() {
    std::lock_guard lock(shell_.record().mutex);
    return std::exchange(shell_.record().window_calls, {});
  }
  std::vector<std::string> channel(std::uint32_t id) {
    std::lock_guard lock(shell_.record().mutex);
    return shell_.record().channels[id];
  }
  // An export's three files in the Downloads folder, recorded as the Session's export step does.
  void make_export(const std::string& base, const std::string& body) {
    session::MadeExport made{downloads_ / (base + ".txt"), downloads_ / (base + " transcript.pdf"),
                             downloads_ / (base + " manifest.json"), base};
    fs::create_directories(downloads_);
    for (const auto& [path, suffix] : {std::pair{made.text, "txt"}, {made.pdf, "pdf"}, {made.manifest, "json"}})
      test_support::write_file(path, core::as_bytes(body + " " + suffix));
    app_->state().session->shared()->exports.lock()->push_back(made);
  }
  // Set up with an export made and a folder `saved_` for its copies; the window's pickers wait to be
  // answered.
  std::shared_ptr<testing::TestShell::TestWindow> ready_to_save() {
    set_up();
    auto window = shell_.make_window();
    window->hold_pickers(true);
    make_export("Ann", "first");
    fs::create_directories(saved_);
    return window;
  }
  // Starts a command without waiting for its answer.
  void start(const std::string& name) {
    EXPECT_TRUE(app_->dispatch({name, Arguments::from(Json::object(), {}), shell_.reply()}));
  }

  TempDir dir_;
  fs::path data_ = dir_.path / "data";
  fs::path downloads_ = dir_.path / "Downloads";
  fs::path saved_ = dir_.path / "Saved";
  testing::TestShell shell_;
  AppContext context_;
  std::optional<App> app_;
};

TEST_F(CommandsTest, SetThemeThenTheme) {
  without_setup();
  shell_.make_window();
  EXPECT_EQ(call("theme"), "ok:null");
  EXPECT_EQ(call("set_theme", R"({"mode":"light"})"), "ok:null");
  EXPECT_EQ(call("theme"), R"(ok:"light")");
  EXPECT_EQ(text_of(data_ / "theme"), "light");
  EXPECT_EQ(*app_->state().saved_theme.lock(), Theme::Light);
  EXPECT_EQ(window_calls(), std::vector<std::string>{"theme:light"});

  for (const char* mode : {"Dark", "dark ", "", "night"}) {
    EXPECT_EQ(call("set_theme", std::string(R"({"mode":")") + mode + "\"}"), "ok:null") << mode;
    EXPECT_EQ(call("theme"), R"(ok:"light")") << mode;
  }
  EXPECT_EQ(text_of(data_ / "theme"), "light");
  EXPECT_EQ(*app_->state().saved_theme.lock(), Theme::Light);
  EXPECT_TRUE(window_calls().empty());

  // A saved choice keeps its colour when the system changes.
  EXPECT_EQ(call("set_theme", R"({"mode":"dark"})"), "ok:null");
  EXPECT_EQ(text_of(data_ / "theme"), "dark");
  window_calls();
  recolor_window(*app_, Theme::Light);
  EXPECT_EQ(window_calls(), std::vector<std::string>{"background:#0E0C0A"});
}

TEST_F(CommandsTest, AThemeFileThatCannotBeWrittenStillChangesTheWindow) {
  without_setup();
  shell_.make_window();
  fs::create_directories(data_ / "theme");  // a folder where the file would go
  EXPECT_EQ(call("set_theme", R"({"mode":"dark"})"), "ok:null");
  EXPECT_EQ(window_calls(), std::vector<std::string>{"theme:dark"});
  EXPECT_EQ(*app_->state().saved_theme.lock(), Theme::Dark);
  EXPECT_EQ(call("theme"), "ok:null");  // what the file held before: nothing
  EXPECT_TRUE(fs::is_directory(data_ / "theme"));

  // Without a window the choice is still saved.
  fs::remove(data_ / "theme");
  shell_.remove_window();
  EXPECT_EQ(call("set_theme", R"({"mode":"light"})"), "ok:null");
  EXPECT_EQ(call("theme"), R"(ok:"light")");
}

TEST_F(CommandsTest, CloseGuardAndNothingMadeYet) {
  without_setup();
  EXPECT_EQ(call("set_close_guard", R"({"on":true})"), "ok:null");
  EXPECT_TRUE(app_->state().close_guard.load());
  EXPECT_EQ(call("set_close_guard", R"({"on":false})"), "ok:null");
  EXPECT_FALSE(app_->state().close_guard.load());
  EXPECT_EQ(call("show_in_folder"), "error:nothing has been made yet");
}

// Once the engine runtime has gone, the five commands that never pass an engine failure on answer
// their fixed values; every other Session command rejects, and quit still ends the run.
TEST_F(CommandsTest, TheFiveFallbacksOnceTheRuntimeHasGone) {
  set_up();
  shell_.make_window();
  app_->state().session->end();

  EXPECT_EQ(call("device_status"), R"(ok:{"state":"waiting"})");
  EXPECT_EQ(call("watch_device", R"({"onChange":"tarnik-channel:1"})"), "ok:null");
  EXPECT_EQ(call("recover_leftovers"), R"(ok:{"found":false,"copyLeft":false,"partsLeft":false,"ended":false})");
  const std::string data_folder = folder_from_home(dir_.path, core::platform::home_folder().value_or(fs::path()));
  EXPECT_EQ(call("clean_up_plan"),
            R"(ok:{"files":{"count":0,"bytes":0},"copyBytes":0,"installer":null,)"
            R"("trust":{"createdToday":false,"madeByApp":false,"connected":false},"theme":false,"dataFolder":)" +
                Json(data_folder).dump() + "}");
  EXPECT_EQ(call("clean_up", R"({"what":{"files":true,"theme":true},"onItem":"tarnik-channel:2"})"),
            R"(ok:["files","copy","theme"])");
  EXPECT_EQ(call("clean_up", R"({"what":{"removeCopy":true,"untrust":true,"installer":true},"onItem":"tarnik-channel:3"})"),
            R"(ok:["copy","installer","untrust"])");
  // Nothing was sent on the channels: each ended without a message.
  EXPECT_EQ(channel(1), std::vector<std::string>{"end:0"});
  EXPECT_EQ(channel(2), std::vector<std::string>{"end:0"});

  for (const char* name : {"preflight", "stop_reading", "kept_copy", "unkeep_copy", "remove_kept_copy"})
    EXPECT_EQ(call(name), "error:the session has ended") << name;
  EXPECT_EQ(call("check_password", R"({"password":""})"), "error:the session has ended");
  EXPECT_EQ(call("list_conversations", R"({"search":"","peopleOnly":false})"), "error:the session has ended");

  app_->state().close_guard = true;
  EXPECT_EQ(call("quit"), "ok:null");
  EXPECT_FALSE(app_->state().close_guard.load());
  EXPECT_EQ(window_calls(), std::vector<std::string>{"hide"});
  std::lock_guard lock(shell_.record().mutex);
  EXPECT_EQ(shell_.record().exit_requests, std::vector<int>{0});
}

// save_files with the test shell's picker: the copies go where the picker says, under names that
// replace nothing, and are the last export's files as they are now.
TEST_F(CommandsTest, SaveFiles) {
  set_up();
  // No main window: refused before any picker.
  EXPECT_EQ(call("save_files"), "error:the window has gone");
  auto window = shell_.make_window();
  EXPECT_TRUE(window_calls().empty());

  const fs::path notes = dir_.path / "Documents" / "Notes";
  fs::create_directories(notes);
  fs::create_directories(downloads_);
  auto pick = [&](std::optional<fs::path> folder) {
    std::lock_guard lock(shell_.record().mutex);
    window->picks.push_back(folder);
  };
  // Nothing made yet: the picker is shown, and the choice is refused.
  pick(notes);
  EXPECT_EQ(call("save_files"), "error:the messages are not ready");
  EXPECT_EQ(window_calls(), std::vector<std::string>{"picker"});

  make_export("Ann", "first");
  // Closed without a choice.
  pick(std::nullopt);
  EXPECT_EQ(call("save_files"), "ok:null");
  EXPECT_TRUE(fs::is_empty(notes));

  // A folder of its own: the three names as the export made them.
  pick(notes);
  EXPECT_EQ(call("save_files"),
            "ok:{\"folder\":\"" + notes.string() + "\",\"files\":[\"Ann.txt\",\"Ann transcript.pdf\",\"Ann manifest.json\"]}");
  EXPECT_EQ(text_of(notes / "Ann transcript.pdf"), "first pdf");

  // The export's own folder: the first free numbered names.
  pick(downloads_);
  EXPECT_EQ(call("save_files"), "ok:{\"folder\":\"" + downloads_.string() +
                                    "\",\"files\":[\"Ann (2).txt\",\"Ann (2) transcript.pdf\",\"Ann (2) manifest.json\"]}");
  EXPECT_EQ(text_of(downloads_ / "Ann (2) manifest.json"), "first json");

  // After a second export, its copies; with one of its files gone, nothing is written.
  make_export("Bob", "second");
  const fs::path other = dir_.path / "other";
  fs::create_directories(other);
  pick(other);
  EXPECT_EQ(call("save_files"), "ok:{\"folder\":\"" + other.string() +
                                    "\",\"files\":[\"Bob.txt\",\"Bob transcript.pdf\",\"Bob manifest.json\"]}");
  EXPECT_EQ(text_of(other / "Bob.txt"), "second txt");
  fs::remove(downloads_ / "Bob transcript.pdf");
  const fs::path empty = dir_.path / "empty";
  fs::create_directories(empty);
  pick(empty);
  EXPECT_EQ(call("save_files"), "error:a file made earlier is no longer there");
  EXPECT_TRUE(fs::is_empty(empty));

  // A folder that cannot be written, and a picker that failed.
  test_support::write_file(downloads_ / "Bob transcript.pdf", core::as_bytes("second pdf"));
  pick(dir_.path / "missing");
  EXPECT_EQ(call("save_files"), "error:the files could not be saved there");
  {
    std::lock_guard lock(shell_.record().mutex);
    window->picks.push_back(unexpected(CommandError::picker("the picker could not be shown")));
  }
  EXPECT_EQ(call("save_files"), "error:the picker could not be shown");
}

// Saves asked together take turns: one picker at a time, and each copy placed before the next
// picker shows, so that copies into one folder all land under names of their own.
TEST_F(CommandsTest, SavesAskedTogetherTakeTurns) {
  auto window = ready_to_save();

  constexpr int kSaves = 6;
  for (int i = 0; i < kSaves; ++i) start("save_files");
  ASSERT_TRUE(shell_.pickers_shown(1));
  for (int i = 0; i < kSaves; ++i) window->give_pick(saved_);
  std::vector<std::string> answers;
  for (int i = 0; i < kSaves; ++i) answers.push_back(shell_.answer(i));
  for (int i = 0; i < kSaves; ++i) {
    const std::string base = i == 0 ? "Ann" : "Ann (" + std::to_string(i + 1) + ")";
    EXPECT_EQ(answers[i], "ok:{\"folder\":\"" + saved_.string() + "\",\"files\":[\"" + base + ".txt\",\"" + base +
                              " transcript.pdf\",\"" + base + " manifest.json\"]}");
    EXPECT_EQ(text_of(saved_ / (base + " manifest.json")), "first json") << base;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(saved_), fs::directory_iterator()), 3 * kSaves);
}

// A quit while a picker is shown and another save waits its turn: the choice made after it saves
// nothing, and the waiting save shows no picker; both answer as every command does after the end.
TEST_F(CommandsTest, AQuitWhileSavesWaitSavesNothing) {
  auto window = ready_to_save();

  start("save_files");
  ASSERT_TRUE(shell_.pickers_shown(1));
  start("save_files");
  EXPECT_EQ(call("quit"), "ok:null");
  window->give_pick(saved_);
  EXPECT_EQ(shell_.answer(1), "error:the session has ended");
  EXPECT_EQ(shell_.answer(2), "error:the session has ended");
  EXPECT_EQ(window_calls(), (std::vector<std::string>{"picker", "hide"}));
  EXPECT_TRUE(fs::is_empty(saved_));
}

// The end of the program stops a copy while it writes: nothing of it stays in the folder, it says
// so, and it no longer counts as under way.
TEST_F(CommandsTest, ACopyStoppedWhileItWritesLeavesNothing) {
  ready_to_save();
  session::SessionShared& shared = *app_->state().session->shared();
  struct StopOnWrite final : core::platform::FileSystem {
    explicit StopOnWrite(session::SessionShared& s) : shared(s) {}
    core::platform::FileResult write_all(int fd, std::span<const std::uint8_t> bytes) override {
      session::stop_copies(shared);
      return FileSystem::write_all(fd, bytes);
    }
    session::SessionShared& shared;
  } files(shared);

  auto copied = copy_saved_files(shared, saved_, files);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "the session has ended");
  EXPECT_TRUE(fs::is_empty(saved_));
  EXPECT_EQ(*shared.copying.lock(), 0u);
  // Once stopped, no copy begins.
  copied = copy_saved_files(shared, saved_);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "the session has ended");
  EXPECT_TRUE(fs::is_empty(saved_));
}

// A copy cut after its first placing left a record that stays; the user took its one file away and
// saves the same files there again. The names the record holds are passed over, so the sweep that
// finishes it leaves the new copy whole rather than take its file of the same bytes for its own.
TEST_F(CommandsTest, ACopyPassesOverTheNamesARecordHolds) {
  ready_to_save();
  session::SessionShared& shared = *app_->state().session->shared();
  session::PlacingRecordContents record{session::PlacingKind::copy, saved_};
  for (const char* name : {"Ann.txt", "Ann transcript.pdf", "Ann manifest.json"}) {
    const fs::path made = downloads_ / name;
    record.temporaries.push_back(saved_ / (".tarnik-import-AAAAA" + std::to_string(record.files.size()) + ".part"));
    record.files.push_back({saved_ / name, core::platform::file_identity(made).value(),
                            core::sha256_hex(test_support::read_file(made)).value()});
    if (record.files.size() > 1) test_support::write_file(record.temporaries.back(), core::as_bytes("part"));
  }
  fs::create_directories(shared.work_area);
  test_support::write_file(shared.work_area / "placing-AAAAAAAAAAAA",
                           core::as_bytes(session::encode_placing_record(record)));

  auto copied = copy_saved_files(shared, saved_);
  ASSERT_TRUE(copied) << copied.error().text();
  const std::vector<std::string> later = {"Ann (2).txt", "Ann (2) transcript.pdf", "Ann (2) manifest.json"};
  EXPECT_EQ(file_names(*copied), later);
  (void)session::finish_placings(shared, session::SweepTold::nobody);
  EXPECT_EQ(test_support::entry_names(saved_), std::set<std::string>(later.begin(), later.end()));
  EXPECT_FALSE(fs::exists(shared.work_area / "placing-AAAAAAAAAAAA"));
}

}  // namespace
}  // namespace tarnik::app
