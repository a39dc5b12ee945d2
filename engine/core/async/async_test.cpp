/*
 * Exercises the coroutine tools with real threads, timers and sockets. Most tests build a Task and
 * drive it to its end with run_task; those that must act between steps run an io_context
 * themselves, and the spawn tests use an EngineRuntime with its own workers. Atomic flags and
 * DropFlag show from outside whether work started and whether its frame was destroyed. Short
 * sleeps give the other side time to reach its wait, while long limits such as 10s only bound a
 * failing run.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/async/blocking.hpp"
#include "engine/core/async/channel.hpp"
#include "engine/core/async/notification.hpp"
#include "engine/core/async/race.hpp"
#include "engine/core/async/runtime.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/stream.hpp"
#include "engine/core/async/time.hpp"
#include "tests/support/run_task.hpp"

namespace tarnik::core::async {
namespace {

using namespace std::chrono_literals;
using test_support::run_task;

// Linux limits a thread name to 15 characters and a terminator, hence the 16 bytes.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Sets a flag when dropped: shows that a coroutine frame was unwound.
struct DropFlag {
  std::atomic<bool>* flag;
  ~DropFlag() { *flag = true; }
};

// True when a permit came within the limit, false when the limit ended the wait. The inner
// coroutine is needed because with_time_limit has to hand back a value that can be told from a
// timeout.
Task<bool> wait_at_most(Notification& notification, Duration limit) {
  auto waited = [](Notification& n) -> Task<bool> {
    co_await n.wait();
    co_return true;
  };
  auto woken = co_await with_time_limit(limit, waited(notification));
  co_return woken.has_value();
}

TEST(Notification, APermitGivenWhileNobodyWaitsIsKeptOnce) {
  Notification notification;
  notification.notify();
  notification.notify();
  EXPECT_TRUE(notification.try_take());
  EXPECT_FALSE(notification.try_take());

  notification.notify();
  EXPECT_TRUE(run_task(wait_at_most(notification, 1s)));   // the kept permit ends the wait at once
  EXPECT_FALSE(run_task(wait_at_most(notification, 20ms)));  // and was used up
}

TEST(Notification, WakesOneWaiterAtATime) {
  asio::io_context context;
  Notification notification;
  int woken = 0;
  auto waiter = [&]() -> Task<void> {
    co_await notification.wait();
    ++woken;
  };
  asio::co_spawn(context, waiter(), asio::detached);
  asio::co_spawn(context, waiter(), asio::detached);
  // Lets both coroutines reach their wait; a notify before that would only leave a permit behind.
  // Unfinished coroutines count as work, so the context does not stop and run_for can be called
  // again without a restart.
  context.run_for(10ms);
  notification.notify();
  context.run_for(10ms);
  EXPECT_EQ(woken, 1);
  notification.notify();
  context.run_for(10ms);
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(notification.try_take());  // both notifies went to waiters
}

TEST(Notification, ANotifyFromAnotherThreadWakesTheWaiter) {
  Notification notification;
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    notification.notify();
  });
  EXPECT_TRUE(run_task(wait_at_most(notification, 10s)));
  // The thread uses the notification by reference, so it must have ended before the notification
  // is destroyed.
  other.join();
}

TEST(Channel, KeepsEachSendersOrderAndEndsWhenTheSendersAreGone) {
  auto [sender, receiver] = unbounded_channel<int>();
  std::vector<std::thread> senders;
  for (int first : {0, 100000}) {
    // Each copy counts as one more sender until its thread ends. The original is moved into a
    // short-lived variable below, because the receiver sees the end only when the count reaches 0.
    senders.emplace_back([first, copy = sender] {
      for (int i = first; i < first + 1000; ++i) copy.send(i);
    });
  }
  { auto gone = std::move(sender); }
  auto receive_all = [](Receiver<int>& r) -> Task<std::vector<int>> {
    std::vector<int> got;
    while (auto value = co_await r.receive()) got.push_back(*value);
    co_return got;
  };
  auto got = run_task(receive_all(receiver));
  for (auto& t : senders) t.join();
  ASSERT_EQ(got.size(), 2000u);
  int next_low = 0, next_high = 100000;
  // The two threads may interleave in any way, but each must count up without gaps: 0, 100000, 1,
  // 100001 passes, while 1 before 0 fails.
  for (int value : got) EXPECT_EQ(value, value < 100000 ? next_low++ : next_high++);
}

TEST(Channel, SendingToAGoneReceiverFails) {
  auto [sender, receiver] = unbounded_channel<std::string>();
  EXPECT_TRUE(sender.send("kept"));
  EXPECT_EQ(receiver.try_receive(), "kept");
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
  { auto gone = std::move(receiver); }
  // Destroying the moved-to receiver set receiver_gone, so send refuses the value instead of
  // queueing it.
  EXPECT_FALSE(sender.send("lost"));
}

TEST(BlockingPool, RunsOffTheCallersThreadAndPassesResultsOn) {
  struct Results {
    Expected<bool, IoError> elsewhere;
    Expected<int, IoError> own_error, threw;
  };
  auto body = []() -> Task<Results> {
    auto caller = std::this_thread::get_id();
    // A capturing lambda gets a name before the co_await, since GCC 12 can destroy one written
    // inside the expression twice. The lambdas below capture nothing and may stay inline.
    auto elsewhere_check = [caller] { return std::this_thread::get_id() != caller; };
    auto elsewhere = co_await run_blocking(elsewhere_check);
    // The function already returns an Expected, so the result type is not wrapped a second time
    // and its own error comes through unchanged. The throw below leaves no result at all, which
    // becomes the pool's general error.
    auto own_error = co_await run_blocking([]() -> Expected<int, IoError> { return unexpected(IoError::other("own")); });
    auto threw = co_await run_blocking([]() -> int { throw std::runtime_error("no result"); });
    co_return Results{elsewhere, own_error, threw};
  };
  auto results = run_task(body());
  EXPECT_TRUE(results.elsewhere.value_or(false));
  ASSERT_FALSE(results.own_error);
  EXPECT_EQ(results.own_error.error().text(), "own");
  ASSERT_FALSE(results.threw);
  EXPECT_EQ(results.threw.error().text(), "background task failed");
  EXPECT_EQ(results.threw.error().kind(), IoError::Kind::Other);
}

TEST(TimeLimit, GivesTheValueOfACallThatEndsInTime) {
  auto quick = []() -> Task<int> {
    co_await sleep_for(1ms);
    co_return 7;
  };
  EXPECT_EQ(run_task(with_time_limit(10s, quick())), 7);
}

TEST(TimeLimit, ReturnsAtTheLimitAndIgnoresTheLateResult) {
  // The job runs until the test lets it go (or two minutes pass), so however slow the machine,
  // only a limit that waited for the call could see it done.
  std::atomic<bool> job_started = false, job_done = false, let_go = false;
  auto body = [&]() -> Task<void> {
    auto slow = run_blocking([&] {
      job_started = true;
      for (int i = 0; i < 120'000 && !let_go; ++i) std::this_thread::sleep_for(1ms);
      job_done = true;
      return 5;
    });
    // Taken before the await, so the measured time covers the whole 20ms limit.
    auto start = std::chrono::steady_clock::now();
    auto outcome = co_await with_time_limit(20ms, std::move(slow));
    EXPECT_FALSE(outcome.has_value());
    EXPECT_FALSE(job_done);  // it returned at the limit, not when the call ended
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    // Set only after the checks, so the job cannot finish early and spoil them. Without it the
    // pool's shutdown would wait for the job's full two minutes.
    let_go = true;
  };
  run_task(body());
  // The test's context has gone with its blocking pool, which waits for running jobs and drops the
  // rest: the abandoned job ran to its end, or (on a machine too busy to start it in time) never ran.
  EXPECT_EQ(job_done.load(), job_started.load());
}

TEST(TimeLimit, AbandonedCallIsCancelledAndItsSocketClosed) {
  asio::io_context context;
  asio::local::stream_protocol::socket ours(context), peer(context);
  asio::local::connect_pair(ours, peer);
  std::atomic<bool> unwound = false;
  // The call owns its socket and waits for bytes that never come.
  auto call = [](std::unique_ptr<ByteStream> stream, std::atomic<bool>& unwound) -> Task<int> {
    // Lives in the coroutine frame, so it is set when that frame is destroyed, even though the
    // read never returns.
    DropFlag flag{&unwound};
    std::uint8_t byte;
    auto n = co_await stream->read_some({&byte, 1});
    co_return n ? 1 : -1;
  };
  // The socket moves into the call's own parameter, so nothing outside the frame can keep it open
  // after the limit.
  auto outcome = run_task(context, with_time_limit(20ms, call(unix_stream(std::move(ours)), unwound)));
  EXPECT_EQ(outcome, std::nullopt);
  EXPECT_TRUE(unwound);
  std::uint8_t byte;
  std::error_code error;
  // This read blocks, and gives end of file only because the other end has been closed.
  peer.read_some(asio::buffer(&byte, 1), error);
  EXPECT_EQ(error, asio::error::eof);
}

// A race of two notifications and work that waits on a third one (or does what `step` says).
struct RaceFixture {
  Notification first, second, work_gate;
  NotificationSignal first_signal{first}, second_signal{second};
  std::atomic<bool> work_started = false, work_unwound = false;

  // The flag is set before anything else, so it tells whether the body was entered at all. With a
  // step, the work returns 42 without suspending; without one, it waits on work_gate and returns
  // 1.
  Task<int> work(std::function<void(RaceFixture&)> step) {
    work_started = true;
    DropFlag flag{&work_unwound};
    if (step) {
      step(*this);
      co_return 42;
    }
    co_await work_gate.wait();
    co_return 1;
  }
  // The arms are numbered in list order with the work last: 0 for first, 1 for second, 2 for the
  // work.
  Task<RaceOutcome<int>> run(std::function<void(RaceFixture&)> step = nullptr) {
    return race<int>({&first_signal, &second_signal}, work(std::move(step)));
  }
};

TEST(Race, AnArmCompleteAtTheStartWinsBeforeTheWorkStarts) {
  RaceFixture f;
  // Raised in the reverse of arm order, so that winning by time of arrival would give 1 instead of
  // 0.
  f.second.notify();
  f.first.notify();
  auto outcome = run_task(f.run());
  EXPECT_EQ(outcome.arm, 0u);  // both were complete: the first in order wins
  EXPECT_FALSE(f.work_started);
  EXPECT_TRUE(f.second.try_take());  // the later arm was not consumed
}

TEST(Race, WorkThatRaisesASignalAndFailsWithoutWaitingKeepsItsResult) {
  RaceFixture f;
  // The signal is already raised when the work returns, but the work never suspended, so its 42
  // must win over arm 1.
  auto outcome = run_task(f.run([](RaceFixture& self) { self.second.notify(); }));
  EXPECT_EQ(outcome.arm, 2u);
  EXPECT_EQ(outcome.result, 42);
}

TEST(Race, ASignalDuringTheWorkWinsAndTheWorkIsUnwoundFirst) {
  asio::io_context context;
  RaceFixture f;
  asio::steady_timer later(context, 10ms);
  later.async_wait([&](std::error_code) { f.second.notify(); });
  auto outcome = run_task(context, [](RaceFixture& f) -> Task<RaceOutcome<int>> {
    auto outcome = co_await f.run();
    // Checked inside the coroutine: after run_task returns, the flag could have been set by later
    // cleanup.
    EXPECT_TRUE(f.work_unwound);  // the losing work was dropped before the race returned
    co_return outcome;
  }(f));
  EXPECT_EQ(outcome.arm, 1u);
  EXPECT_EQ(outcome.result, std::nullopt);
  EXPECT_TRUE(f.work_started);
}

// A stop set just after the race's first look: its arm wins the moment it starts, before the arms
// after it have started, and those are ended all the same.
TEST(Race, ASignalSetAsTheArmsStartStillEndsTheOthers) {
  struct SetAfterTheFirstLook final : RaceSignal {
    int looks = 0;
    // The first call gives 1 > 1, false, so the race goes on to start its arms; later calls give
    // true.
    bool ready() override { return ++looks > 1; }
    Task<void> wait() override { co_return; }
  } stop;
  asio::io_context context;
  RaceFixture f;
  std::optional<RaceOutcome<int>> outcome;
  auto racing = [](RaceFixture& f, RaceSignal& stop, std::optional<RaceOutcome<int>>& out) -> Task<void> {
    // The list is built in a named variable because GCC 12 can destroy a braced temporary inside a
    // co_await expression twice.
    std::vector<RaceSignal*> arms{&stop, &f.first_signal};
    out = co_await race<int>(std::move(arms), f.work(nullptr));
  };
  asio::co_spawn(context, racing(f, stop, outcome), asio::detached);
  // An assertion that ends the test, since the lines below dereference the outcome.
  ASSERT_TRUE(test_support::run_until(context, [&] { return outcome.has_value(); }));
  EXPECT_EQ(outcome->arm, 0u);
  EXPECT_TRUE(f.work_started);
  EXPECT_TRUE(f.work_unwound);
}

TEST(Race, WorkThatEndsFirstWins) {
  asio::io_context context;
  RaceFixture f;
  asio::steady_timer later(context, 10ms);
  // Opens the gate from a timer on the same context, while the race is already waiting on all its
  // arms.
  later.async_wait([&](std::error_code) { f.work_gate.notify(); });
  auto outcome = run_task(context, f.run());
  EXPECT_EQ(outcome.arm, 2u);
  EXPECT_EQ(outcome.result, 1);
  EXPECT_FALSE(f.first.try_take());
}

TEST(Race, AnAbortedTaskUnwindsItsRaceArms) {
  EngineRuntime runtime;
  RaceFixture f;
  auto handle = runtime.spawn([](RaceFixture& f) -> Task<int> {
    auto outcome = co_await f.run();
    co_return outcome.arm;
  }(f));
  // Gives a worker time to start the race, so that the abort hits arms that are waiting.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  // Waiting for the end also protects f: it is destroyed before the runtime, and the task holds a
  // reference to it.
  auto joined = run_task(handle.join());
  EXPECT_EQ(joined, std::nullopt);
  EXPECT_TRUE(f.work_unwound);
}

TEST(Spawn, HandlesTellFinishedWaitWithALimitAndAbort) {
  EngineRuntime runtime;
  Notification gate, never;
  // Returns the name of the thread it resumes on, so the join below also shows that the task ran
  // on an engine worker.
  auto gated = [](Notification& gate) -> Task<std::string> {
    co_await gate.wait();
    co_return thread_name();
  };
  auto handle = runtime.spawn(gated(gate));
  auto stuck = runtime.spawn(gated(never));
  auto thrower = runtime.spawn([]() -> Task<int> {
    throw std::runtime_error("no result");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would leave the
    // call itself, before spawn received a task.
    co_return 1;
  }());

  auto check = [&]() -> Task<void> {
    EXPECT_FALSE(handle.is_finished());
    // Reaching the limit ends only this wait; the task goes on, and the next wait sees it finish.
    EXPECT_FALSE(co_await handle.wait(20ms));
    gate.notify();
    EXPECT_TRUE(co_await handle.wait(10s));
    EXPECT_TRUE(handle.is_finished());
    EXPECT_EQ(co_await handle.join(), std::string(kEngineThreadName));
    stuck.abort();
    // An aborted task and one that threw look alike to join: both give nothing.
    EXPECT_EQ(co_await stuck.join(), std::nullopt);
    EXPECT_EQ(co_await thrower.join(), std::nullopt);
  };
  run_task(check());
}

TEST(EngineRuntime, RunsTwoNamedWorkers) {
  auto named_threads = [] {
    int named = 0;
    // Linux lists each thread of the process here, with its name in comm. The count is therefore
    // process-wide and would include workers of any other live runtime.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      named += name == kEngineThreadName;
    }
    return named;
  };
  EngineRuntime runtime;
  // The workers name themselves as they start.
  for (int i = 0; i < 500 && named_threads() < 2; ++i) std::this_thread::sleep_for(10ms);
  // The loop above polls for at most 500 * 10ms, five seconds, and also stops at more than two,
  // which fails here.
  EXPECT_EQ(named_threads(), 2);
}

}  // namespace
}  // namespace tarnik::core::async
