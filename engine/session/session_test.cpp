/*
 * Checks the error sentences, then drives a live Session against a simulated phone on loopback.
 * Most tests pass a small lambda to `run_step`, which spawns it on the engine runtime, while
 * `run_task` waits for the answer on the test's side. What a step changes stays in the
 * SessionShared that later steps of the same test receive, and each test gets a new fixture, so
 * nothing carries over between tests.
 */
#include "engine/session/session.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/session/test_session.hpp"
#include "tests/support/run_task.hpp"

namespace tarnik::session {
namespace {

using test_support::run_task;

// SessionEnded and StepFailed are not in this table; their sentences are checked below, where
// `run_step` itself produces them.
TEST(SessionError, Texts) {
  const std::pair<SessionError, std::string> cases[] = {
      {SessionError::no_iphone(), "no iPhone is connected"},
      {SessionError::not_ready(), "the messages are not ready"},
      {SessionError::busy(), "something else is running"},
      {SessionError::unknown_conversation(), "that conversation is not in the list"},
      {SessionError::no_space(), "not enough free space"},
      {SessionError::other("  Any text, unchanged.\n"), "  Any text, unchanged.\n"},
      {SessionError::other(""), ""},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

// Member order matters: the Session's config is made from `sim` and `dir`, so both must exist
// first. Destruction runs in reverse, so the Session ends its tasks and joins its threads before
// the folder and the phone go.
struct SessionFixture : ::testing::Test {
  std::unique_ptr<phone_sim::PhoneSim> sim = phone_sim::PhoneSim::on_loopback();
  test_support::TempDir dir;
  Session session{testing::config_for(*sim, dir.path / "work")};
};

TEST_F(SessionFixture, IsBuiltWithItsWatchTaskStartedAndEmptyState) {
  auto& shared = *session.shared();
  EXPECT_EQ(shared.work_area, dir.path / "work");
  {
    auto watch = shared.watch.lock();
    EXPECT_TRUE(watch->watcher_started);
    EXPECT_FALSE(watch->wanted);
    EXPECT_TRUE(watch->subscribers.empty());
    EXPECT_EQ(watch->change_serial, 0u);
  }
  // This guard lasts to the end of the test body. It is gone before the fixture is destroyed,
  // which matters because `end()` takes the same lock.
  auto slot = shared.reading.lock();
  EXPECT_TRUE(slot->state.is<CopyState::Idle>());
  EXPECT_EQ(slot->reading_id, 0u);
  EXPECT_FALSE(slot->task || slot->channel || slot->last_progress);
}

// Steps run on the engine's own workers, which carry its thread name, and answer their value or the
// text of their error.
TEST_F(SessionFixture, RunsStepsOnTheEngineAndAnswersValueOrErrorText) {
  auto thread_name = [](std::shared_ptr<SessionShared>) -> Task<Expected<std::string, SessionError>> {
    // Linux limits a thread name to 16 bytes with its terminating zero; "tarnik-engine" needs 14.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    co_return std::string(name);
  };
  auto named = run_task(run_step(session, thread_name));
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, "tarnik-engine");

  auto refused = [](std::shared_ptr<SessionShared>) -> Task<Expected<int, SessionError>> {
    co_return unexpected(SessionError::no_space());
  };
  auto no_space = run_task(run_step(session, refused));
  ASSERT_FALSE(no_space);
  EXPECT_EQ(no_space.error().text(), "not enough free space");

  auto nothing = [](std::shared_ptr<SessionShared>) -> Task<Expected<void, SessionError>> { co_return Expected<void, SessionError>(); };
  EXPECT_TRUE(run_task(run_step(session, nothing)));
}

// A step that throws fails its own call only; one that throws while holding the reading lock leaves
// the lock free for the next step.
TEST_F(SessionFixture, AThrowingStepFailsOnlyItself) {
  auto throws = [](std::shared_ptr<SessionShared> shared) -> Task<Expected<int, SessionError>> {
    auto slot = shared->reading.lock();
    slot->reading_id = 7;
    throw std::runtime_error("broken step");
    // Never reached, but the `co_return` makes this lambda a coroutine, so the throw happens while
    // the step's task runs, not in the plain call that creates it.
    co_return 0;
  };
  auto failed = run_task(run_step(session, throws));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "a step of the session failed");

  auto reads_id = [](std::shared_ptr<SessionShared> shared) -> Task<Expected<std::uint64_t, SessionError>> {
    co_return shared->reading.lock()->reading_id;
  };
  auto id = run_task(run_step(session, reads_id));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 7u);  // what the failed step left stays as it was
}

TEST_F(SessionFixture, AnEndedSessionStartsNoStep) {
  // The fixture's destructor calls `end()` again; that second call returns at once because
  // `ended_` is already set.
  session.end();
  EXPECT_TRUE(session.ended());
  EXPECT_TRUE(session.shared()->closing.load());
  std::atomic<bool> started{false};
  auto step = [&started](std::shared_ptr<SessionShared>) -> Task<Expected<int, SessionError>> {
    started = true;
    co_return 1;
  };
  auto answer = run_task(run_step(session, step));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "the session has ended");
  EXPECT_FALSE(started);
}

// The gate refuses a second try while held; a waiter gets it once it is left.
TEST_F(SessionFixture, TheGateRefusesATryWhileHeldAndPassesItOnWhenLeft) {
  Gate& gate = session.shared()->gate;
  ASSERT_TRUE(gate.try_enter());
  EXPECT_FALSE(gate.try_enter());
  auto waits = [](std::shared_ptr<SessionShared> shared) -> Task<Expected<bool, SessionError>> {
    co_await shared->gate.enter();
    co_return true;
  };
  // Spawned directly, since the test needs the handle to look at the waiter while it is blocked;
  // `run_task` on the step would wait for a gate that only this thread leaves.
  auto entered = core::async::spawn(session.shared()->runtime, detail::own_step(waits, session.shared()));
  // Gives the waiter time to reach the gate. A slow start cannot fail the next check, as an
  // unstarted task is unfinished too.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.is_finished());
  gate.leave();
  auto done = [](core::async::TaskHandle<Expected<bool, SessionError>> entered) -> Task<bool> {
    co_return co_await entered.wait(std::chrono::seconds(10));
  };
  EXPECT_TRUE(run_task(done(entered)));
  EXPECT_FALSE(gate.try_enter());  // the waiter holds it now
  // The waiting step returned without leaving the gate, so the test leaves it on the step's
  // behalf.
  gate.leave();
  EXPECT_TRUE(gate.try_enter());
}

}  // namespace
}  // namespace tarnik::session
