/*
 * Runs the closing functions on a Session with a simulated phone and folders in a temporary
 * directory, then looks at the slot and the disk. The fixture wraps a closing task in an engine
 * step with a time limit, so a close that waits for ever fails the test. The two table tests share
 * one pattern: a case prepares a state or a lock, the loop runs the close or the discard, and what
 * the case expects is checked afterwards. Their loops clear the work folder first, so no case sees
 * the folders of another.
 */
#include "engine/session/closing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/core/async/time.hpp"
#include "engine/kept/keep_copy.hpp"
#include "engine/kept/lock.hpp"
#include "engine/session/test_session.hpp"
#include "tests/support/run_task.hpp"

namespace tarnik::session {
namespace {

namespace fs = std::filesystem;
using device::StopReason;
using test_support::run_task;

// No slot ever refers to this folder, so its removal shows that the sweep ran, not the disposal of
// a copy.
constexpr char kStray[] = "run-00000000000000aa";
constexpr char kRun[] = "run-0000000000000001";

// The order of the members matters: `work` needs `dir`, `session` needs `sim` and `work`, and
// `shared` refers into `session`.
struct ClosingFixture : ::testing::Test {
  std::unique_ptr<phone_sim::PhoneSim> sim = phone_sim::PhoneSim::on_loopback();
  test_support::TempDir dir;
  fs::path work = dir.path / "work";
  Session session{testing::config_for(*sim, work)};
  SessionShared& shared = *session.shared();

  // Runs `task` as a step on the engine, failing the test when it has not ended within 10 s.
  void on_engine(std::function<Task<void>()> task) {
    auto step = [task](std::shared_ptr<SessionShared>) -> Task<Expected<bool, SessionError>> {
      // The function goes in as a parameter, so the coroutine keeps its own copy of it for as long
      // as it runs.
      auto call = [](std::function<Task<void>()> task) -> Task<bool> {
        co_await task();
        co_return true;
      };
      auto limited = core::async::with_time_limit(std::chrono::seconds(10), call(task));
      auto ended = co_await std::move(limited);
      // False when the time limit ran out, which keeps a hang apart from a step that failed: the
      // first assertion below catches the failure, the second the hang.
      co_return ended.has_value();
    };
    auto ended = run_task(run_step(session, step));
    ASSERT_TRUE(ended);
    ASSERT_TRUE(*ended) << "still running after 10 s";
  }

  kept::LockKey lock_key() {
    // The 2 is the length of "pw" without its terminating zero byte.
    auto key = kept::stretch_password(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("pw"), 2),
                                      kept::Salt{}, kept::Argon2Settings{64, 1, 1});
    EXPECT_TRUE(key);
    return std::move(*key);
  }

  // The copy's folder kept under a password, as a keep leaves it.
  ReadCopy kept_copy(const std::string& name) {
    ReadCopy copy = testing::make_read_copy(work, name);
    kept::LockKey key = lock_key();
    // The input takes the index and both keys by address, so `copy` and `key` must live through
    // the call; `copy` is then handed to the caller.
    auto kept = kept::keep_copy(kept::KeepInput{work, &copy.index, &copy.copy_key, &key, std::nullopt, {}});
    EXPECT_TRUE(kept) << kept.error().text();
    return copy;
  }
};

// What each case puts into the slot, and what it checks after the close.
struct Held {
  // Moved into the slot, so it is empty by the time `check` runs.
  CopyState state;
  std::function<Task<void>()> task;   // the reading's task, when there is one
  std::function<void()> check;
};

// A case passes only if its task has ended by the time the close returns. The close itself is the
// same for all cases, and the slot must look the same after each of them.
TEST_F(ClosingFixture, CloseCurrentEmptiesTheSlotStopsWaitsDisposesAndSweeps) {
  struct Case {
    std::string name;
    std::function<Held(ClosingFixture&)> make;
  };
  // Shared, because the slot's state, the task and the check must look at the same flag.
  auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
  // A task that ends only once `cancel` is set, and notes that it ended.
  auto polls = [](std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<std::atomic<bool>> ended) {
    // The coroutine reads its captures through this closure, so the closure must outlive the task.
    // `held` keeps it until the end of the round, after the close has joined the task.
    return [cancel, ended]() -> Task<void> {
      while (!cancel->load()) co_await core::async::sleep_for(std::chrono::milliseconds(5));
      // Leaves a gap between the stop and the end: a close that asked but did not wait would
      // return with `ended` still false.
      co_await core::async::sleep_for(std::chrono::milliseconds(20));
      ended->store(true);
    };
  };
  // A reading task that ends only on its stop signal's wake-up.
  auto reading = [](std::shared_ptr<device::StopSignal> stop, std::shared_ptr<std::atomic<bool>> ended) {
    return [stop, ended]() -> Task<void> {
      // Waits for the wake-up and not for a recorded reason, so a stop that only stored its reason
      // would leave this task running into the time limit.
      co_await stop->notification().wait();
      co_await core::async::sleep_for(std::chrono::milliseconds(20));
      ended->store(true);
    };
  };

  const Case cases[] = {
      {"idle", [](ClosingFixture&) { return Held{}; }},
      {"reading",
       [&](ClosingFixture&) {
         auto stop = std::make_shared<device::StopSignal>();
         auto ended = flag();
         return Held{CopyState{CopyState::Reading{stop}}, reading(stop, ended), [stop, ended] {
                       EXPECT_EQ(device::read_stop_reason(*stop), StopReason::Stop);
                       EXPECT_TRUE(*ended);
                     }};
       }},
      {"reading stopped already: its reason stays, the wake-up is given",
       [&](ClosingFixture&) {
         auto stop = std::make_shared<device::StopSignal>();
         // Quit is recorded first, so the Stop from the close comes second and must not replace
         // it. As the first wake-up is used up, only a new one from the close can end the task.
         stop->request(StopReason::Quit);
         (void)stop->notification().try_take();  // the earlier wake-up was taken
         auto ended = flag();
         return Held{CopyState{CopyState::Reading{stop}}, reading(stop, ended), [stop, ended] {
                       EXPECT_EQ(device::read_stop_reason(*stop), StopReason::Quit);
                       EXPECT_TRUE(*ended);
                     }};
       }},
      {"checking the password",
       [&](ClosingFixture&) {
         // The slot's state and the polling task share this flag, so the task ends only if the
         // close sets it.
         auto cancel = flag();
         auto ended = flag();
         return Held{CopyState{CopyState::CheckingPassword{cancel}}, polls(cancel, ended), [ended] { EXPECT_TRUE(*ended); }};
       }},
      {"opening a kept copy",
       [&](ClosingFixture&) {
         auto cancel = flag();
         auto ended = flag();
         return Held{CopyState{CopyState::OpeningKept{cancel}}, polls(cancel, ended), [ended] { EXPECT_TRUE(*ended); }};
       }},
      {"a read copy: its folder goes",
       [](ClosingFixture& f) {
         fs::path run = f.work / kRun;
         // The empty braces mean no task: the close has nothing to join and goes on to the
         // disposal.
         return Held{CopyState{CopyState::Read{testing::make_read_copy(f.work, kRun)}}, {},
                     [run] { EXPECT_FALSE(fs::exists(run)); }};
       }},
      {"an opened copy: its store closes, its folder goes",
       [](ClosingFixture& f) {
         fs::path run = f.work / kRun;
         auto store = std::make_shared<LockedStore>(messages::Store{});
         // Watches the store without keeping it alive. The local `store` goes when this function
         // returns, so the slot then holds the last reference and the close must drop it.
         std::weak_ptr<LockedStore> watched = store;
         OpenedCopy copy{store, testing::make_read_copy(f.work, kRun), nullptr, false};
         return Held{CopyState{CopyState::Opened{std::move(copy)}}, {}, [run, watched] {
                       EXPECT_FALSE(fs::exists(run));
                       EXPECT_TRUE(watched.expired());
                     }};
       }},
      {"an opened kept copy: its store closes, its folder stays",
       [](ClosingFixture& f) {
         fs::path run = f.work / kRun;
         auto store = std::make_shared<LockedStore>(messages::Store{});
         std::weak_ptr<LockedStore> watched = store;
         // Marked as kept and holding a lock, so the folder is spared twice: the disposal skips
         // the discard, and the sweep passes over it.
         OpenedCopy copy{store, f.kept_copy(kRun), nullptr, true};
         return Held{CopyState{CopyState::Opened{std::move(copy)}}, {}, [run, watched] {
                       EXPECT_TRUE(fs::exists(run / "lock"));
                       EXPECT_TRUE(fs::exists(run / "tarnik-kept.index"));
                       EXPECT_TRUE(watched.expired());
                     }};
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    fs::create_directories(work / kStray / "Snapshot");
    // Must follow the clearing above, since some cases create their run folder here.
    Held held = c.make(*this);
    auto sent = std::make_shared<int>(0);
    {
      auto slot = shared.reading.lock();
      // A known start: 5 before and 6 after shows that the close moves the id on exactly once.
      slot->reading_id = 5;
      slot->state = std::move(held.state);
      slot->channel = std::make_shared<const std::function<void(ReadProgress)>>([sent](ReadProgress) { ++*sent; });
      slot->last_progress = ReadProgress{.phase = ReadPhase::Reading, .percent = 40};
      if (held.task) slot->task = core::async::spawn(shared.runtime, held.task());
    }
    // Expires only if the close lets go of the slot's channel, the last reference to it.
    std::weak_ptr<const std::function<void(ReadProgress)>> channel = shared.reading.lock()->channel.value();

    on_engine([this] { return close_current(session.shared(), StopReason::Stop); });

    {
      auto slot = shared.reading.lock();
      EXPECT_EQ(slot->reading_id, 6u);
      EXPECT_TRUE(slot->state.is<CopyState::Idle>());
      EXPECT_FALSE(slot->channel || slot->last_progress || slot->task);
    }
    EXPECT_TRUE(channel.expired());
    // The close drops the channel without sending a last progress through it.
    EXPECT_EQ(*sent, 0);
    EXPECT_FALSE(fs::exists(work / kStray)) << "the sweep ran";
    if (held.check) held.check();
  }
}

// The sweep leaves folders with a lock (whatever it holds) and everything that is not a run
// folder; a work area that does not exist is no failure.
TEST_F(ClosingFixture, SweepRemovesOnlyUnlockedRunFolders) {
  on_engine([this] { return sweep_unkept(session.shared()); });

  // Nested folders, so the removal has to go down the whole tree.
  fs::create_directories(work / "run-00000000000000b1" / "deep" / "er");
  fs::create_directories(work / "run-00000000000000b2" / "lock");  // a lock that cannot be read
  fs::create_directories(work / "other");
  fs::create_directories(work / "run-00000000000000b3");
  // Three bytes that make no valid lock; the file being there is enough to spare the folder.
  test_support::write_file(work / "run-00000000000000b3" / "lock", test_support::Bytes{1, 2, 3});
  on_engine([this] { return sweep_unkept(session.shared()); });
  EXPECT_FALSE(fs::exists(work / "run-00000000000000b1"));
  EXPECT_TRUE(fs::exists(work / "run-00000000000000b2"));
  EXPECT_TRUE(fs::exists(work / "run-00000000000000b3"));
  EXPECT_TRUE(fs::exists(work / "other"));
}

TEST_F(ClosingFixture, DiscardReadCopyRemovesOnlyAFolderWithoutALock) {
  struct Case {
    std::string name;
    // Called after the run folder is made, as it writes into it.
    std::function<void(const fs::path&)> lock;  // puts something at run/lock
    bool stays;
  };
  kept::LockKey key = lock_key();
  const Case cases[] = {
      {"no lock", [](const fs::path&) {}, false},
      {"a lock",
       [&](const fs::path& run) {
         auto copy_key = kept::CopyKey::random();
         auto bytes = kept::seal_lock(1, key, *copy_key);
         ASSERT_TRUE(bytes);
         test_support::write_file(run / "lock", *bytes);
       },
       true},
      {"a damaged lock", [](const fs::path& run) { test_support::write_file(run / "lock", test_support::Bytes{'x'}); }, true},
      {"a lock that cannot be read", [](const fs::path& run) { fs::create_directory(run / "lock"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    ReadCopy copy = testing::make_read_copy(work, kRun);
    c.lock(work / kRun);
    // std::function needs a callable that can be copied, so the copy sits behind a shared pointer
    // and is moved out in the single call.
    auto owned = std::make_shared<ReadCopy>(std::move(copy));
    on_engine([owned] { return discard_read_copy(std::move(*owned)); });
    EXPECT_EQ(fs::exists(work / kRun), c.stays);
    // The index must still be there too: a spared folder is left whole, not half emptied.
    if (c.stays) {
      EXPECT_TRUE(fs::exists(work / kRun / "tarnik-kept.index"));
    }
  }
}

// A folder that is gone already counts as removed: the discard ends and makes nothing again.
TEST_F(ClosingFixture, DiscardingAFolderAlreadyGoneEndsAtOnce) {
  // The copy's index still names the folder after it is removed below, so the discard works on a
  // path that no longer exists.
  auto owned = std::make_shared<ReadCopy>(testing::make_read_copy(work, kRun));
  fs::remove_all(work / kRun);
  on_engine([owned] { return discard_read_copy(std::move(*owned)); });
  EXPECT_FALSE(fs::exists(work / kRun));
}

}  // namespace
}  // namespace tarnik::session
