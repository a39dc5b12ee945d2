// The edges of a run: the first recovery of a process over prepared work areas (one table), a
// reloaded page's recovery, quitting, and the exit sweep. Readings cut off by a reload or a quit are
// in reading_test.cpp.
#include "engine/session/leftovers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/core/async/channel.hpp"
#include "engine/kept/lock.hpp"
#include "engine/session/export_step.hpp"
#include "engine/session/test_session.hpp"

namespace tarnik::session {
namespace {

namespace fs = std::filesystem;
using test_support::run_task;
using Names = std::vector<std::string>;

Names names_in(const fs::path& folder) {
  Names names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

kept::LockKey small_lock_key() {
  return kept::stretch_password(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("pw"), 2), kept::Salt{},
                                kept::Argon2Settings{64, 1, 1})
      .value();
}

// A valid lock of `sequence` in the folder.
void write_lock(const fs::path& folder, std::uint64_t sequence) {
  auto bytes = kept::seal_lock(sequence, small_lock_key(), kept::CopyKey::random().value()).value();
  test_support::write_file(folder / kept::kLockFileName, std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

constexpr char kPartial[] = ".tarnik-import-Qw3rTy.part";

struct LeftoversFixture : ::testing::Test {
  std::unique_ptr<phone_sim::PhoneSim> sim = phone_sim::PhoneSim::on_loopback();
  test_support::TempDir dir;
  fs::path work = dir.path / "work";
  fs::path downloads = dir.path / "Downloads";

  static Leftovers recover(const Session& session) {
    auto swept = run_task(run_step(session, [](std::shared_ptr<SessionShared> s) { return sweep_leftovers(std::move(s)); }));
    EXPECT_TRUE(swept);
    return swept ? *swept : Leftovers{};
  }
  void file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    test_support::write_file(path, test_support::Bytes{'x'});
  }
  // An empty Downloads and no work folder, before each case of a table.
  void start_afresh() {
    fs::remove_all(work);
    fs::remove_all(downloads);
    fs::create_directories(downloads);
  }
  // A kept copy: a lock of `sequence` and a stray file that pruning removes.
  void kept_copy(const std::string& name, std::uint64_t sequence) {
    fs::create_directories(work / name);
    write_lock(work / name, sequence);
    file(work / name / "stray.txt");
  }
};

TEST_F(LeftoversFixture, TheFirstRecoveryOfAProcess) {
  struct Case {
    const char* name;
    std::function<void(LeftoversFixture&)> prepare;
    Leftovers answer;
    Names work_after;                                      // names in the work area afterwards
    std::vector<std::pair<std::string, Names>> folders;    // names in these run folders afterwards
    Names downloads_after;
  };
  const Case cases[] = {
      {"an empty work area", [](LeftoversFixture&) {}, {}, {}, {}, {}},
      {"two unlocked runs beside a kept copy",
       [](LeftoversFixture& f) {
         fs::create_directories(f.work / "run-0000000000000001" / "Snapshot");
         f.file(f.work / "run-0000000000000002" / "tarnik-kept.index");
         f.kept_copy("run-00000000000000aa", 3);
       },
       {.found = true}, {"run-00000000000000aa"}, {{"run-00000000000000aa", {"lock"}}}, {}},
      {"sequences 7, 5 and 5",
       [](LeftoversFixture& f) {
         f.kept_copy("run-0000000000000005", 5);
         f.kept_copy("run-0000000000000007", 7);
         f.kept_copy("run-00000000000000f5", 5);
       },
       {}, {"run-0000000000000007"}, {{"run-0000000000000007", {"lock"}}}, {}},
      {"every lock damaged",
       [](LeftoversFixture& f) {
         for (const char* name : {"run-0000000000000001", "run-0000000000000002"}) {
           f.file(f.work / name / "lock");
           f.file(f.work / name / "stray.txt");
         }
       },
       {}, {"run-0000000000000001", "run-0000000000000002"},
       {{"run-0000000000000001", {"lock", "stray.txt"}}, {"run-0000000000000002", {"lock", "stray.txt"}}}, {}},
      {"a marker with no partial file",
       [](LeftoversFixture& f) {
         f.file(f.work / kMakingFilesMarker);
         f.file(f.downloads / "Ann Lee.txt");
       },
       {}, {}, {}, {"Ann Lee.txt"}},
      {"a marker, a partial file and a partial 'file' that is a folder",
       [](LeftoversFixture& f) {
         f.file(f.work / kMakingFilesMarker);
         f.file(f.downloads / kPartial);
         f.file(f.downloads / ".tarnik-import-Folder.part" / "inside");
       },
       {.found = true, .parts_left = true}, {kMakingFilesMarker}, {}, {".tarnik-import-Folder.part"}},
      {"partial files without a marker are not looked for",
       [](LeftoversFixture& f) {
         fs::create_directories(f.work);
         f.file(f.downloads / kPartial);
       },
       {}, {}, {}, {kPartial}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    c.prepare(*this);
    Session session{testing::config_for(*sim, work)};
    EXPECT_EQ(recover(session), c.answer);
    EXPECT_EQ(fs::exists(work) ? names_in(work) : Names{}, c.work_after);
    for (const auto& [folder, names] : c.folders) EXPECT_EQ(names_in(work / folder), names) << folder;
    EXPECT_EQ(names_in(downloads), c.downloads_after);

    // A second call is a reloaded page: with nothing open it answers four false values, and the
    // disk is not looked at again.
    file(downloads / kPartial);
    EXPECT_EQ(recover(session), Leftovers{});
    EXPECT_TRUE(fs::exists(downloads / kPartial));
  }
}

// A reloaded page with a kept copy open: its subscribers go, the copy is closed and stays locked,
// and its password is forgotten; the gate is given back.
TEST_F(LeftoversFixture, AReloadWithAKeptCopyOpen) {
  Session session{testing::config_for(*sim, work)};
  auto& shared = *session.shared();
  EXPECT_EQ(recover(session), Leftovers{});

  const std::string run = "run-00000000000000c1";
  fs::create_directories(work);
  ReadCopy copy = testing::make_read_copy(work, run);
  write_lock(work / run, 1);
  auto store = std::make_shared<LockedStore>(messages::Store{});
  std::weak_ptr<LockedStore> watched = store;
  {
    auto slot = shared.reading.lock();
    slot->state = CopyState{CopyState::Opened{OpenedCopy{store, std::move(copy), nullptr, true}}};
  }
  store.reset();
  *shared.kept_key.lock() = KeptKey{work / run, "UDID", std::nullopt, small_lock_key()};
  auto [subscriber, page] = core::async::unbounded_channel<device::DeviceState>();
  shared.watch.lock()->subscribers.push_back(subscriber);

  EXPECT_EQ(recover(session), Leftovers{});
  EXPECT_TRUE(shared.reading.lock()->state.is<CopyState::Idle>());
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(fs::exists(work / run / "lock"));
  EXPECT_FALSE(shared.kept_key.lock()->has_value());
  EXPECT_TRUE(shared.watch.lock()->subscribers.empty());
  EXPECT_TRUE(shared.gate.try_enter()) << "the gate was given back";
  shared.gate.leave();
}

// The exit sweep: unlocked runs go, kept copies stay, partial files go once an export ran, and the
// work folder goes when nothing is left in it.
TEST_F(LeftoversFixture, TheExitSweep) {
  struct Case {
    const char* name;
    bool export_ran;
    std::uint64_t making;
    std::function<void(LeftoversFixture&)> prepare;
    bool work_left;
    Names work_after;
    Names downloads_after;
    bool first_swept = true;  // this run's first sweep has finished
  };
  const Case cases[] = {
      {"nothing", false, 0, [](LeftoversFixture& f) { fs::create_directories(f.work); }, false, {}, {}},
      {"an unlocked run and a kept copy", false, 0,
       [](LeftoversFixture& f) {
         fs::create_directories(f.work / "run-0000000000000001" / "Snapshot");
         f.kept_copy("run-0000000000000002", 1);
       },
       true, {"run-0000000000000002"}, {}},
      {"partial files after an export of this run", true, 0, [](LeftoversFixture& f) { f.file(f.downloads / kPartial); },
       false, {}, {}},
      {"partial files with a marker the first sweep kept", false, 0,
       [](LeftoversFixture& f) {
         f.file(f.work / kMakingFilesMarker);
         f.file(f.downloads / kPartial);
       },
       false, {}, {}},
      {"partial files with a marker from before, and no first sweep yet: the next start's to tell", false, 0,
       [](LeftoversFixture& f) {
         f.file(f.work / kMakingFilesMarker);
         f.file(f.downloads / kPartial);
       },
       true, {kMakingFilesMarker}, {kPartial}, false},
      {"no export and no marker: partial files are not looked for", false, 0,
       [](LeftoversFixture& f) {
         fs::create_directories(f.work);
         f.file(f.downloads / kPartial);
       },
       false, {}, {kPartial}},
      {"a partial file that cannot go: the marker is written again", true, 0,
       [](LeftoversFixture& f) {
         fs::create_directories(f.work);
         f.file(f.downloads / ".tarnik-import-Folder.part" / "inside");
       },
       true, {kMakingFilesMarker}, {".tarnik-import-Folder.part"}},
      {"an export still running keeps its marker", true, 1,
       [](LeftoversFixture& f) { f.file(f.work / kMakingFilesMarker); }, true, {kMakingFilesMarker}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    c.prepare(*this);
    Session session{testing::config_for(*sim, work)};
    auto& shared = *session.shared();
    shared.exports_made.store(c.export_ran);
    shared.making.lock()->count = c.making;
    shared.first_sweep_done = c.first_swept;
    sweep_work_area(shared);
    EXPECT_EQ(fs::exists(work), c.work_left);
    if (c.work_left) {
      EXPECT_EQ(names_in(work), c.work_after);
    }
    EXPECT_EQ(names_in(downloads), c.downloads_after);
  }
}

// Quitting with nothing open sets `closing`, forgets the kept key and sweeps; the watch task ends.
TEST_F(LeftoversFixture, QuitWithNothingOpen) {
  Session session{testing::config_for(*sim, work)};
  auto& shared = *session.shared();
  fs::create_directories(work / "run-0000000000000001");
  *shared.kept_key.lock() = KeptKey{work / "run-0000000000000009", "UDID", std::nullopt, small_lock_key()};
  auto quit = run_task(run_step(session, [](std::shared_ptr<SessionShared> s) { return shut_down(std::move(s)); }));
  ASSERT_TRUE(quit);
  EXPECT_TRUE(shared.closing.load());
  EXPECT_FALSE(shared.kept_key.lock()->has_value());
  EXPECT_FALSE(fs::exists(work));
}

}  // namespace
}  // namespace tarnik::session
