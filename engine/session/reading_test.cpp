// Whole readings through the Session against the simulated phone: every way a reading ends, the
// order of its messages, stops at each stage, a reading replaced by another, and the backup
// password, typed before or tried afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/kept/index_format.hpp"
#include "engine/session/closing.hpp"
#include "engine/session/device_status.hpp"
#include "engine/session/export_step.hpp"
#include "engine/session/leftovers.hpp"
#include "engine/session/listing.hpp"
#include "engine/session/password.hpp"
#include "engine/session/preflight.hpp"
#include "engine/session/reading.hpp"
#include "engine/session/test_session.hpp"
#include "tests/support/faulty_files.hpp"
#include "tests/support/messages_db.hpp"
#include "tests/support/run_task.hpp"
#include "tools/phone-sim/backup_exchange.hpp"

namespace tarnik::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::plist::Dictionary;
using core::plist::Value;
using phone_sim::BackupUpload;
using test_support::PhoneScript;
using test_support::run_task;

constexpr char kUdid[] = "00008030-SESSIONREAD1";
constexpr char kPassword[] = "swordfish";

const test_support::BuiltBackup& built(bool encrypted, std::uint32_t rounds = 16) {
  static const std::vector<test_support::BackupFileSpec> files = [] {
    test_support::MessagesDbBuilder db;
    auto ann = db.add_handle({.id = "+447700900123", .service = "iMessage"});
    auto chat = db.add_chat({.chat_identifier = "+447700900123", .service_name = "iMessage", .members = {ann}});
    db.add_message({.guid = "M1", .in_chat = chat, .text = "Hi", .handle_id = ann, .date = 100});
    return std::vector<test_support::BackupFileSpec>{{.relative_path = test_support::kSmsDbPath, .contents = db.bytes()}};
  }();
  if (!encrypted) {
    static const auto plain = test_support::build_backup(files);
    return plain;
  }
  if (rounds <= 16) {
    static const auto sealed = test_support::build_backup(files, {.password = kPassword});
    return sealed;
  }
  static const auto slow = test_support::build_backup(files, {.password = kPassword, .first_stage_rounds = rounds});
  return slow;
}

// A backup whose messages database is past the 16 MiB of kept bytes between two free-space looks.
const test_support::BuiltBackup& big_backup() {
  static const auto big = test_support::build_backup(
      {{.relative_path = test_support::kSmsDbPath, .contents = test_support::Bytes(17 << 20, 0x5A)}});
  return big;
}

BackupUpload upload_of(const test_support::BuiltBackup& backup) {
  BackupUpload upload{.udid = kUdid, .record_size = 4096};
  for (const auto& [path, file] : backup.files) upload.files[path] = file.bytes;
  upload.generated.push_back({.path = "ff/ff00000000000000000000000000000000000000", .size = 300'000, .seed = 9});
  return upload;
}

// The first upload message and a little of the messages database, then nothing.
PhoneScript stalls_mid_upload() {
  PhoneScript script;
  phone_sim::open_backup(script, kUdid);
  test_support::UploadStream upload;
  upload.file(std::string(kUdid) + "/" + test_support::backup_file_path(test_support::kHomeDomain, test_support::kSmsDbPath))
      .data(std::span(built(false).files.begin()->second.bytes).first(100));
  script.send(phone_sim::dl_message("DLMessageUploadFiles", {Value(Dictionary()), Value(10.0), Value(std::uint64_t{1'000'000})}))
      .send_upload(upload)
      .expect();
  return script;
}

PhoneScript stalls_in_exchange() {
  PhoneScript script;
  script.send(phone_sim::dl_message("DLMessageVersionExchange", {Value(std::int64_t{300}), Value(std::int64_t{0})}))
      .expect()
      .expect();
  return script;
}

// What the page's channel received.
struct Page {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ReadProgress> messages;

  ProgressSink sink() {
    return std::make_shared<const std::function<void(ReadProgress)>>([this](ReadProgress m) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(m));
      changed.notify_all();
    });
  }
  std::vector<ReadProgress> seen() {
    std::lock_guard lock(mutex);
    return messages;
  }
  // Waits up to 120 s for a message that `done` accepts.
  bool wait_for(std::function<bool(const ReadProgress&)> done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 120s, [&] { return std::any_of(messages.begin(), messages.end(), done); });
  }
};

bool is_final(const ReadProgress& m) {
  return m.phase == ReadPhase::Done || m.phase == ReadPhase::CableOut ||
         (m.phase == ReadPhase::Error && m.code != "wrong-password" && m.code != "password-needed");
}

// The order every reading keeps: the first waitPasscode alone, then the phone's waitPasscode (with
// its time) and reading messages, then checkingPassword and at most one final message.
void expect_order(const std::vector<ReadProgress>& messages) {
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], ReadProgress{});
  std::size_t i = 1;
  if (i < messages.size() && messages[i].phase == ReadPhase::WaitPasscode) {
    EXPECT_TRUE(messages[i].waiting_since);
    ++i;
  }
  while (i < messages.size() && messages[i].phase == ReadPhase::Reading) {
    EXPECT_GE(messages[i].eta_minutes, 1u);
    ++i;
  }
  for (; i < messages.size(); ++i) {
    EXPECT_NE(messages[i].phase, ReadPhase::Reading) << "a reading message after the end";
    EXPECT_NE(messages[i].phase, ReadPhase::WaitPasscode);
    if (is_final(messages[i])) {
      EXPECT_EQ(i + 1, messages.size()) << "a message after the final one";
    }
  }
}

std::size_t run_folders(const fs::path& work) {
  std::size_t count = 0;
  if (fs::exists(work))
    for (const auto& entry : fs::directory_iterator(work)) count += entry.path().filename().string().starts_with("run-");
  return count;
}

// A disk with room for a run folder and nothing more: each folder made below one fails for lack of
// space.
struct RoomForTheRunFolderAlone final : core::platform::FileSystem {
  explicit RoomForTheRunFolderAlone(fs::path work) : work(std::move(work)) {}
  core::platform::FileResult make_folder(const fs::path& path, mode_t mode) override {
    if (path.parent_path() != work) return unexpected(std::error_code(ENOSPC, std::system_category()));
    return FileSystem::make_folder(path, mode);
  }
  fs::path work;
};

// A disk that is full by the time the kept copy's index is written: the index's name in each run
// folder made leads to /dev/full.
struct FullAtTheIndex final : core::platform::FileSystem {
  core::platform::FileResult make_folder(const fs::path& path, mode_t mode) override {
    auto made = FileSystem::make_folder(path, mode);
    if (made && path.filename().string().starts_with("run-"))
      fs::create_symlink("/dev/full", path / kept::index_format::kFileName);
    return made;
  }
};

struct ReadingFixture : ::testing::Test {
  std::unique_ptr<phone_sim::PhoneSim> sim = phone_sim::PhoneSim::on_loopback();
  test_support::TempDir dir;
  fs::path work = dir.path / "work";
  std::uint32_t phone = 0;
  std::unique_ptr<Session> session;

  void SetUp() override {
    fs::create_directories(work);
    phone_sim::PhoneSpec spec = phone_sim::phone_spec(kUdid);
    phone = sim->attach(std::move(spec));
    sim->trust_new_host(phone, "HOST-1");
    EngineConfig config = testing::config_for(*sim, work);
    config.watch_interval = 50ms;
    session = std::make_unique<Session>(std::move(config));
    shared().free_space = [](const fs::path&) -> Expected<std::uint64_t, core::IoError> { return 1'000'000'000'000; };
    auto step = [](std::shared_ptr<SessionShared> s) { return device_snapshot(std::move(s)); };
    ASSERT_TRUE(run_task(run_step(*session, step)));
    for (int i = 0; i < 500 && !connected_facts(shared()); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(connected_facts(shared())) << "the watcher never reported the phone";
  }

  // The slot's task handle belongs to the engine runtime: the slot is closed before the Session
  // ends, as the application's exit does.
  void TearDown() override {
    if (session) stop();
  }

  SessionShared& shared() { return *session->shared(); }
  void play(PhoneScript script) {
    sim->with_phone(phone, [&](phone_sim::PhoneSpec& p) { p.backup_scripts.push_back(std::move(script)); });
  }
  Expected<void, SessionError> start(Page& page, std::string password = {}, bool contacts = false) {
    auto step = [sink = page.sink(), password, contacts](std::shared_ptr<SessionShared> s) {
      return begin_reading(std::move(s), StartOptions{contacts, password}, sink);
    };
    return run_task(run_step(*session, step));
  }
  // Waits up to 120 s for the phone to have begun every script played to it.
  bool scripts_begun() {
    for (int i = 0; i < 12000; ++i) {
      bool begun = false;
      sim->with_phone(phone, [&](phone_sim::PhoneSpec& p) { begun = p.backup_scripts.empty(); });
      if (begun) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void stop() {
    auto step = [](std::shared_ptr<SessionShared> s) { return stop_current(std::move(s)); };
    ASSERT_TRUE(run_task(run_step(*session, step)));
  }
  Expected<bool, SessionError> check(std::string password) {
    auto step = [password](std::shared_ptr<SessionShared> s) { return retry_password(std::move(s), password); };
    return run_task(run_step(*session, step));
  }
  // Waits up to 30 s for the current reading's task to end.
  bool task_ended() {
    for (int i = 0; i < 3000; ++i) {
      {
        auto slot = shared().reading.lock();
        if (!slot->task || slot->task->is_finished()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  template <class T>
  bool state_is() {
    return shared().reading.lock()->state.is<T>();
  }
};

TEST_F(ReadingFixture, EachWayAReadingEnds) {
  struct Case {
    const char* name;
    std::function<PhoneScript()> script;
    std::optional<ReadPhase> phase;  // of the final message; none: no final message
    std::optional<std::string> code;
    std::optional<std::string> text;
    bool folder;  // a run folder is left: the opened copy's
    std::function<void(ReadingFixture&)> before;
  };
  const auto& plain = built(false);
  core::platform::testing::FaultyFiles no_folders;
  no_folders.make_folder_fault = {ENOSPC, 0};
  RoomForTheRunFolderAlone run_folder_alone(work);
  FullAtTheIndex full_at_the_index;
  const std::vector<Case> cases = {
      {"complete", [&] { return phone_sim::whole_backup(upload_of(plain)); }, ReadPhase::Done, {}, {}, true, {}},
      {"205", [&] { return phone_sim::whole_backup(upload_of(plain), 205, "Some files failed"); }, ReadPhase::Done, {}, {}, true, {}},
      {"another code", [&] { return phone_sim::whole_backup(upload_of(plain), 105, "Not enough space."); }, ReadPhase::Error, "device",
       "The iPhone stopped the backup. Apple's description: \u201CNot enough space (error 105).\u201D", false, {}},
      {"a cut connection without a status",
       [&] {
         PhoneScript script;
         phone_sim::open_backup(script, kUdid);
         phone_sim::upload_backup(script, upload_of(plain));
         return phone_sim::disconnect(script);
       },
       ReadPhase::Error, "unknown", {}, false, {}},
      {"nonsense instead of an upload",
       [&] {
         PhoneScript script;
         phone_sim::open_backup(script, kUdid);
         std::vector<std::uint8_t> junk{0xFF, 0xFF, 0xFF, 0xF0, 'b', 'p', 'l', 'i', 's', 't'};
         return script.send_raw(junk);
       },
       ReadPhase::Error, "unknown", {}, false, {}},
      {"a hostile description",
       [&] { return phone_sim::whole_backup(upload_of(plain), -1, "<script>alert(1)</script>\u202E."); }, ReadPhase::Error, "device",
       "The iPhone stopped the backup. Apple's description: \u201C<script>alert(1)</script>\u202E (error "
       "18446744073709551615).\u201D",
       false, {}},
      {"a full disk", [&] { return phone_sim::whole_backup(upload_of(big_backup())); }, ReadPhase::Error, "disk-full", {}, false,
       [](ReadingFixture& f) {
         f.shared().free_space = [work = f.work](const fs::path& p) -> Expected<std::uint64_t, core::IoError> {
           return p == work ? 3'000'000'000 : 4096;
         };
       }},
      {"no space for the run folder", [&] { return phone_sim::whole_backup(upload_of(plain)); }, ReadPhase::Error, "disk-full", {},
       false, [&](ReadingFixture& f) { f.shared().files = &no_folders; }},
      {"no space for the phone's folders", [&] { return phone_sim::whole_backup(upload_of(plain)); }, ReadPhase::Error,
       "disk-full", {}, false, [&](ReadingFixture& f) { f.shared().files = &run_folder_alone; }},
      {"no space for the kept copy's index", [&] { return phone_sim::whole_backup(upload_of(plain)); }, ReadPhase::Error,
       "disk-full", {}, false, [&](ReadingFixture& f) { f.shared().files = &full_at_the_index; }},
      // Last: the phone leaves the cable.
      {"the cable out mid-upload", [&] { return phone_sim::whole_backup(upload_of(plain)); }, ReadPhase::CableOut, {}, {}, false,
       [](ReadingFixture& f) {
         f.sim->with_phone(f.phone, [](phone_sim::PhoneSpec& p) { p.cable_out_after = 150'000; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared().free_space = [](const fs::path&) -> Expected<std::uint64_t, core::IoError> { return 1'000'000'000'000; };
    shared().files = &core::platform::system_file_system();
    if (c.before) c.before(*this);
    play(c.script());
    Page page;
    ASSERT_TRUE(start(page));
    ASSERT_TRUE(task_ended());
    auto messages = page.seen();
    expect_order(messages);
    ASSERT_FALSE(messages.empty());
    const ReadProgress& last = messages.back();
    ASSERT_TRUE(c.phase);
    EXPECT_EQ(last.phase, *c.phase);
    EXPECT_EQ(last.code, c.code);
    EXPECT_EQ(last.message, c.text);
    if (*c.phase == ReadPhase::Done) {
      EXPECT_TRUE(state_is<CopyState::Opened>());
      EXPECT_EQ(last.percent, 100.0);
      EXPECT_FALSE(last.found.empty());
    } else {
      EXPECT_TRUE(state_is<CopyState::Idle>());
    }
    EXPECT_EQ(run_folders(work), c.folder ? 1u : 0u);
  }
  shared().files = &core::platform::system_file_system();
  stop();
  EXPECT_EQ(run_folders(work), 0u);  // the opened copy was not kept
}

// The Session can end with a finished reading's copy still open: the task handle left in the slot
// belongs to the runtime and is let go before it (the sanitizers see a late drop).
TEST_F(ReadingFixture, TheSessionEndsWithACopyStillOpen) {
  play(phone_sim::whole_backup(upload_of(built(false))));
  Page page;
  ASSERT_TRUE(start(page));
  ASSERT_TRUE(task_ended());
  ASSERT_TRUE(state_is<CopyState::Opened>());
  session->end();
  EXPECT_FALSE(shared().reading.lock()->task.has_value());
  session.reset();
}

TEST_F(ReadingFixture, DiskSpaceBeforeTheReadingAndNoPhone) {
  for (auto [free, starts] : {std::pair{std::uint64_t{2'999'999'999}, false}, {std::uint64_t{3'000'000'000}, true}}) {
    SCOPED_TRACE(free);
    shared().free_space = [free](const fs::path&) -> Expected<std::uint64_t, core::IoError> { return free; };
    play(phone_sim::whole_backup(upload_of(built(false))));
    Page page;
    ASSERT_TRUE(start(page));
    ASSERT_TRUE(task_ended());
    auto messages = page.seen();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), ReadProgress{});
    if (starts) {
      EXPECT_EQ(messages.back().phase, ReadPhase::Done);
    } else {
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(messages[1].code, "disk-full");
    }
  }
  shared().free_space = [](const fs::path&) -> Expected<std::uint64_t, core::IoError> {
    return unexpected(core::IoError::not_found("gone"));
  };
  auto preflight = run_task(run_step(*session, [](std::shared_ptr<SessionShared> s) { return compute_preflight(std::move(s)); }));
  EXPECT_EQ(preflight.error().text(), kFreeSpaceUnmeasured);
  Page refused;
  ASSERT_TRUE(start(refused));
  EXPECT_EQ(refused.seen().back().code, "disk-full");

  // The phone leaves: no start, no estimate, and the slot is untouched.
  shared().free_space = [](const fs::path&) -> Expected<std::uint64_t, core::IoError> { return 1'000'000'000'000; };
  play(phone_sim::whole_backup(upload_of(built(false))));
  Page opened;
  ASSERT_TRUE(start(opened));
  ASSERT_TRUE(task_ended());
  ASSERT_TRUE(state_is<CopyState::Opened>());
  sim->detach(phone);
  for (int i = 0; i < 500 && connected_facts(shared()); ++i) std::this_thread::sleep_for(10ms);
  Page none;
  EXPECT_EQ(start(none).error().text(), "no iPhone is connected");
  EXPECT_TRUE(none.seen().empty());
  EXPECT_TRUE(state_is<CopyState::Opened>());
  preflight = run_task(run_step(*session, [](std::shared_ptr<SessionShared> s) { return compute_preflight(std::move(s)); }));
  EXPECT_EQ(preflight.error().text(), "no iPhone is connected");
}

TEST_F(ReadingFixture, AStopAtEachStageLeavesNoFolderAndNoMessage) {
  struct Case {
    const char* name;
    std::function<void(ReadingFixture&)> set_up;
    std::function<bool(const ReadProgress&)> stop_when;
  };
  auto any = [](const ReadProgress&) { return true; };
  const std::vector<Case> cases = {
      {"while the service starts",
       [](ReadingFixture& f) { f.sim->with_phone(f.phone, [](phone_sim::PhoneSpec& p) { p.silent_from = "StartService"; }); },
       any},
      {"during the version exchange", [](ReadingFixture& f) { f.play(stalls_in_exchange()); }, any},
      {"mid-upload", [](ReadingFixture& f) { f.play(stalls_mid_upload()); },
       [](const ReadProgress& m) { return m.waiting_since.has_value(); }},
      {"during the key derivation",
       [](ReadingFixture& f) { f.play(phone_sim::whole_backup(upload_of(built(true, 4'000'000)))); },
       [](const ReadProgress& m) { return m.phase == ReadPhase::CheckingPassword; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set_up(*this);
    Page page;
    ASSERT_TRUE(start(page, kPassword));
    ASSERT_TRUE(page.wait_for(c.stop_when));
    // A stop before the phone took its script would leave the script to the next case's reading.
    ASSERT_TRUE(scripts_begun());
    std::this_thread::sleep_for(200ms);
    const auto began = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    const std::size_t seen = page.seen().size();
    EXPECT_TRUE(state_is<CopyState::Idle>());
    EXPECT_EQ(run_folders(work), 0u);
    std::this_thread::sleep_for(100ms);
    auto messages = page.seen();
    EXPECT_EQ(messages.size(), seen);
    expect_order(messages);
    for (const auto& m : messages) EXPECT_FALSE(is_final(m));
    sim->with_phone(phone, [](phone_sim::PhoneSpec& p) { p.silent_from.reset(); });
  }
}

TEST_F(ReadingFixture, ASecondStartDropsTheFirstsMessages) {
  play(stalls_mid_upload());
  Page first;
  ASSERT_TRUE(start(first));
  ASSERT_TRUE(first.wait_for([](const ReadProgress& m) { return m.waiting_since.has_value(); }));
  std::this_thread::sleep_for(200ms);
  play(phone_sim::whole_backup(upload_of(built(false))));
  Page second;
  ASSERT_TRUE(start(second));
  const std::size_t first_seen = first.seen().size();
  ASSERT_TRUE(task_ended());
  EXPECT_EQ(first.seen().size(), first_seen);
  for (const auto& m : first.seen()) EXPECT_FALSE(is_final(m));
  expect_order(second.seen());
  EXPECT_EQ(second.seen().back().phase, ReadPhase::Done);
  EXPECT_EQ(run_folders(work), 1u);  // the second's copy only
}

// Starts and stops that overlap: every reading started is stopped by whatever replaced it, and a
// reading replaced before its task was stored is never started.
TEST_F(ReadingFixture, OverlappingStartsAndStopsLeaveNothingRunning) {
  for (int i = 0; i < 6; ++i) play(stalls_in_exchange());
  std::vector<std::unique_ptr<Page>> pages;
  std::vector<std::thread> threads;
  std::mutex results_mutex;
  int failures = 0;
  for (int i = 0; i < 6; ++i) {
    pages.push_back(std::make_unique<Page>());
    threads.emplace_back([&, page = pages.back().get(), i] {
      if (i % 3 == 2) {
        stop();
        return;
      }
      if (!start(*page)) {
        std::lock_guard lock(results_mutex);
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  stop();
  EXPECT_EQ(run_folders(work), 0u);
  EXPECT_TRUE(state_is<CopyState::Idle>());
  EXPECT_FALSE(shared().reading.lock()->task);
  std::this_thread::sleep_for(300ms);  // a reading left running would make its folder by now
  EXPECT_EQ(run_folders(work), 0u);
}

TEST_F(ReadingFixture, TheBackupPassword) {
  // Encrypted, no password: the copy waits in Read and the channel stays open.
  play(phone_sim::whole_backup(upload_of(built(true))));
  Page page;
  ASSERT_TRUE(start(page));
  ASSERT_TRUE(task_ended());
  auto messages = page.seen();
  expect_order(messages);
  EXPECT_EQ(messages.back().phase, ReadPhase::Error);
  EXPECT_EQ(messages.back().code, "password-needed");
  EXPECT_TRUE(state_is<CopyState::Read>());

  struct Try {
    std::string password;
    bool opens;
  };
  for (const Try& t : {Try{"wrong", false}, Try{"", false}, Try{kPassword, true}}) {
    SCOPED_TRACE(t.password);
    const std::size_t before = page.seen().size();
    auto opened = check(t.password);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, t.opens);
    auto now = page.seen();
    std::vector<ReadPhase> added;
    for (std::size_t i = before; i < now.size(); ++i) added.push_back(now[i].phase);
    if (t.opens) {
      EXPECT_EQ(added, (std::vector{ReadPhase::CheckingPassword, ReadPhase::Done}));
      EXPECT_TRUE(state_is<CopyState::Opened>());
    } else {
      EXPECT_EQ(added, std::vector{ReadPhase::CheckingPassword});  // tried, no error message
      EXPECT_TRUE(state_is<CopyState::Read>());
    }
  }
  EXPECT_EQ(check(kPassword).error().text(), "the messages are not ready");

  // Typed before the reading: right, wrong, and typed for a backup that is not encrypted.
  struct Typed {
    bool encrypted;
    std::string password;
    std::vector<ReadPhase> tail;
    std::optional<std::string> code;
  };
  for (const Typed& t : {Typed{true, kPassword, {ReadPhase::CheckingPassword, ReadPhase::Done}, {}},
                         Typed{true, "wrong", {ReadPhase::CheckingPassword, ReadPhase::Error}, "wrong-password"},
                         Typed{false, "unused", {ReadPhase::Reading, ReadPhase::Done}, {}}}) {
    SCOPED_TRACE(t.password);
    play(phone_sim::whole_backup(upload_of(built(t.encrypted))));
    Page typed;
    ASSERT_TRUE(start(typed, t.password));
    ASSERT_TRUE(task_ended());
    auto seen = typed.seen();
    expect_order(seen);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ((std::vector{seen[seen.size() - 2].phase, seen.back().phase}), t.tail);
    EXPECT_EQ(seen.back().code, t.code);
  }
  EXPECT_TRUE(state_is<CopyState::Opened>());
  stop();
  EXPECT_EQ(run_folders(work), 0u);
}

// The blocking part of an opening that fails on its own: the answer says so, and a reading waiting
// on it still gets its final message.
TEST_F(ReadingFixture, AFailedOpeningEndsTheReading) {
  play(phone_sim::whole_backup(upload_of(built(true))));
  Page page;
  ASSERT_TRUE(start(page));
  ASSERT_TRUE(task_ended());
  ASSERT_TRUE(state_is<CopyState::Read>());
  UnlockFn throws = [](ReadCopy, CancelFlag, std::optional<core::SecureString>, std::uint16_t, bool) -> Unlocked {
    throw std::runtime_error("out of memory");
  };
  auto step = [throws](std::shared_ptr<SessionShared> s) { return retry_password(std::move(s), kPassword, throws); };
  auto answer = run_task(run_step(*session, step));
  EXPECT_EQ(answer.error().text(), "opening the copy failed");
  EXPECT_TRUE(state_is<CopyState::Idle>());
  auto messages = page.seen();
  expect_order(messages);
  EXPECT_EQ(messages.back().phase, ReadPhase::Error);
  EXPECT_EQ(messages.back().code, "unknown");

  // A stop while a check runs cancels it: the slot never sits idle while the copy is being opened.
  play(phone_sim::whole_backup(upload_of(built(true, 4'000'000))));
  Page slow;
  ASSERT_TRUE(start(slow));
  ASSERT_TRUE(task_ended());
  ASSERT_TRUE(state_is<CopyState::Read>());
  std::thread checker([&] {
    auto result = check(kPassword);
    EXPECT_TRUE(result);
    if (result) {
      EXPECT_FALSE(*result);
    }
  });
  ASSERT_TRUE(slow.wait_for([](const ReadProgress& m) { return m.phase == ReadPhase::CheckingPassword; }));
  EXPECT_TRUE(state_is<CopyState::CheckingPassword>());
  stop();
  checker.join();
  EXPECT_TRUE(state_is<CopyState::Idle>());
  EXPECT_EQ(run_folders(work), 0u);
}

// A reading task that ends by an exception: here the page's sink throws at `done`.
TEST_F(ReadingFixture, AnEscapedExceptionEndsTheReadingAndLeavesNoFolder) {
  play(phone_sim::whole_backup(upload_of(built(false))));
  Page page;
  auto inner = page.sink();
  auto sink = std::make_shared<const std::function<void(ReadProgress)>>([inner](ReadProgress m) {
    if (m.phase == ReadPhase::Done) throw std::runtime_error("the page went away");
    (*inner)(std::move(m));
  });
  auto step = [sink](std::shared_ptr<SessionShared> s) { return begin_reading(std::move(s), StartOptions{}, sink); };
  ASSERT_TRUE(run_task(run_step(*session, step)));
  ASSERT_TRUE(task_ended());
  auto messages = page.seen();
  expect_order(messages);
  EXPECT_EQ(messages.back().phase, ReadPhase::Error);
  EXPECT_EQ(messages.back().code, "unknown");
  EXPECT_TRUE(state_is<CopyState::Idle>());
  EXPECT_EQ(run_folders(work), 0u);
}

// The copy a reading of the simulated phone opened lists its one conversation.
TEST_F(ReadingFixture, AFinishedReadingsConversationsAreListed) {
  play(phone_sim::whole_backup(upload_of(built(false))));
  Page page;
  ASSERT_TRUE(start(page));
  ASSERT_TRUE(task_ended());
  auto listed = run_task(run_step(*session, [](std::shared_ptr<SessionShared> s) { return list_step(std::move(s), "", false); }));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->items.size(), 1u);
  EXPECT_EQ(listed->items[0].handle, "+44 7700 900123");
  EXPECT_EQ(listed->items[0].message_count, 1u);
  EXPECT_EQ(listed->total, 1u);
  EXPECT_FALSE(listed->contact_names);
}

// A reloaded page while a reading runs: the reading is stopped as Stop stops it, its folder goes and
// the page is told it ended; partial files are not looked for again.
TEST_F(ReadingFixture, AReloadEndsTheRunningReading) {
  auto recover = [this] {
    return run_task(run_step(*session, [](std::shared_ptr<SessionShared> s) { return sweep_leftovers(std::move(s)); }));
  };
  ASSERT_TRUE(recover());
  test_support::write_file(work / kMakingFilesMarker, test_support::Bytes{});
  fs::create_directories(dir.path / "Downloads");
  test_support::write_file(dir.path / "Downloads" / ".tarnik-import-Zz9Yy8.part", test_support::Bytes{'x'});

  play(stalls_mid_upload());
  Page page;
  ASSERT_TRUE(start(page));
  ASSERT_TRUE(page.wait_for([](const ReadProgress& m) { return m.waiting_since.has_value(); }));
  auto reloaded = recover();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded, (Leftovers{.found = false, .copy_left = false, .parts_left = false, .ended = true}));
  EXPECT_TRUE(state_is<CopyState::Idle>());
  EXPECT_EQ(run_folders(work), 0u);
  for (const auto& m : page.seen()) EXPECT_FALSE(is_final(m));
  EXPECT_TRUE(fs::exists(dir.path / "Downloads" / ".tarnik-import-Zz9Yy8.part"));
}

// Quit while the close takes longer than its limit: the reading waits up to 5 s for a device list
// that never comes, so the close is abandoned at 3 s and the exit sweep takes the run folder.
TEST_F(ReadingFixture, QuitAbandonsACloseThatOutlastsItsLimit) {
  sim->set_usbmuxd_raw_answer("ListDevices", {0xE8, 0x03, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0});
  Page page;
  ASSERT_TRUE(start(page));
  for (int i = 0; i < 500 && run_folders(work) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(run_folders(work), 1u) << "the reading never made its folder";
  const auto began = std::chrono::steady_clock::now();
  auto quit = run_task(run_step(*session, [](std::shared_ptr<SessionShared> s) { return shut_down(std::move(s)); }));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(quit);
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms) << "the step waited for the close";
  EXPECT_TRUE(shared().closing.load());
  EXPECT_TRUE(state_is<CopyState::Idle>());
  EXPECT_EQ(run_folders(work), 0u);
  EXPECT_FALSE(fs::exists(work)) << "the empty work folder goes too";
  sim->set_usbmuxd_raw_answer("ListDevices", {});
  // The abandoned reading ends on its own once its 5 s are up; the Session ends after it, as the
  // process would, so that nothing it holds is left behind.
  for (int i = 0; i < 1000 && session->shared().use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(session->shared().use_count(), 1);
}

}  // namespace
}  // namespace tarnik::session
