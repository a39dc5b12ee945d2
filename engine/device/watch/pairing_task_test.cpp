// The pairing task against a scripted backend, and the host ID read back by Python's uuid module.
#include "engine/device/watch/pairing_task.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <sstream>

#include "engine/core/async/spawn.hpp"
#include "engine/device/watch/scripted_backend.hpp"
#include "tests/support/command.hpp"
#include "tests/support/expected.hpp"
#include "tests/support/run_task.hpp"

namespace tarnik::device {
namespace {

using namespace std::chrono_literals;
using test::PairAnswer;
using test_support::error_of;

const ListedDevice kPhone{"UDID-A", 7};

TEST(PairingTask, HostIdsAreVersion4UuidsInUpperCase) {
  std::string ids;
  for (int i = 0; i < 64; ++i) {
    auto id = make_host_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ(id->find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << *id;
    ids += *id + "\n";
  }
  // Python reads each as a UUID and says its version, its variant and whether its own upper-case
  // text is the same.
  auto checked = test_support::command_output("printf '" + ids +
                                              "' | /usr/bin/python3 -c 'import sys, uuid\n"
                                              "for line in sys.stdin:\n"
                                              "    s = line.strip(); u = uuid.UUID(s)\n"
                                              "    print(u.version, u.variant == uuid.RFC_4122, str(u).upper() == s)'");
  std::istringstream lines(checked);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_EQ(line, "4 True True");
  }
  EXPECT_EQ(count, 64);
}

Expected<void, core::IoError> no_random(std::span<std::uint8_t>) { return unexpected(core::IoError::no_random_numbers(EIO)); }

struct Outcome {
  Expected<link::PairingFile, DeviceError> result;
  bool locked_at_end;
};

Outcome run_pairing(std::shared_ptr<const DeviceBackend> backend, RandomSource random) {
  auto locked = std::make_shared<std::atomic<bool>>(false);
  auto result = test_support::run_task(pairing_task(kPhone, std::move(backend), 5ms, 50ms, locked, random));
  return {std::move(result), locked->load()};
}

TEST(PairingTask, EndsWithTheRecordOrTheRefusal) {
  struct Case {
    std::string name;
    std::function<void(test::Played&)> setup;
    RandomSource random;
    std::string refusal;  // empty: a record
    int pair_calls;
  };
  const std::vector<Case> cases = {
      {"accepted at once", [](test::Played&) {}, core::random_bytes, "", 1},
      {"accepted after a while",
       [](test::Played& p) {
         p.pairing.then = {PairAnswer::Record, 150ms};
       },
       core::random_bytes, "", 1},
      {"the user declines", [](test::Played& p) { p.pairing.then = {PairAnswer::Denied}; }, core::random_bytes,
       "Denied", 1},
      {"the phone fails otherwise", [](test::Played& p) { p.pairing.then = {PairAnswer::Other}; }, core::random_bytes,
       "Other(\"the phone hung up\")", 1},
      {"usbmuxd gone before the first request",
       [](test::Played& p) { p.buid.then = {unexpected(DeviceError::service_missing("device socket io failed"))}; },
       core::random_bytes, R"x(Other("ServiceMissing(\"device socket io failed\")"))x", 0},
      {"no random numbers for the host ID: no request under an empty one", [](test::Played&) {}, no_random,
       "Other(\"no random numbers from the system: Input/output error\")", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<test::ScriptedBackend>();
    c.setup(*backend->played);
    Outcome outcome = run_pairing(backend, c.random);
    EXPECT_EQ(backend->played->pair_calls, c.pair_calls);
    EXPECT_FALSE(outcome.locked_at_end);
    if (c.refusal.empty()) {
      ASSERT_TRUE(outcome.result) << outcome.result.error().debug_form();
      EXPECT_EQ(outcome.result->host_id, backend->played->pair_host_ids.at(0));
    } else {
      EXPECT_EQ(error_of(outcome.result).debug_form(), c.refusal);
    }
  }
}

TEST(PairingTask, LockedWhileThePhoneSaysSoThenWaitingForTheAnswer) {
  // Three locked answers, then a request the phone keeps waiting longer than two steps. The test
  // steps the context one handler at a time and looks at `locked` as each thing happens, so a slow
  // machine changes only when, never what, it sees.
  auto backend = std::make_shared<test::ScriptedBackend>();
  auto& played = *backend->played;
  played.pairing.next = {{PairAnswer::Locked}, {PairAnswer::Locked}, {PairAnswer::Locked}};
  played.pairing.then = {PairAnswer::Record, 500ms};
  auto locked = std::make_shared<std::atomic<bool>>(false);
  asio::io_context context;
  auto task = core::async::spawn(context.get_executor(), pairing_task(kPhone, backend, 10ms, 100ms, locked));

  auto pair_calls = [&] {
    std::lock_guard lock(played.mutex);
    return played.pair_calls;
  };
  // Runs handlers until `done` holds or nothing is left to run.
  auto step_until = [&](auto done) {
    while (!done())
      if (context.run_one() == 0) return false;
    return true;
  };

  std::vector<bool> seen;
  for (int call = 2; call <= 4; ++call) {  // each request after a locked answer
    ASSERT_TRUE(step_until([&] { return pair_calls() == call; }));
    seen.push_back(locked->load());
  }
  // The fourth request goes unanswered for two steps: locked no more, still waiting.
  ASSERT_TRUE(step_until([&] { return !locked->load() || task.is_finished(); }));
  seen.push_back(task.is_finished());
  ASSERT_TRUE(step_until([&] { return task.is_finished(); }));
  seen.push_back(locked->load());
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true, false, false}));

  auto result = test_support::run_until_done(context, task.join());
  ASSERT_TRUE(result && *result);
  auto& ids = played.pair_host_ids;
  ASSERT_EQ(ids.size(), 4u);
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
}

}  // namespace
}  // namespace tarnik::device
