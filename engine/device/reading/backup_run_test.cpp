// The backup run's parts that stand without a phone's backup: the stop signal and its races, the
// tables of is_cable_out and status_error_code, finding the phone again, and removing run folders.
#include "engine/device/reading/backup_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <thread>

#include "engine/core/async/time.hpp"
#include "engine/device/reading/run_folder_removal.hpp"
#include "tests/support/stand_in_backend.hpp"
#include "tests/support/files.hpp"
#include "tests/support/immutable.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/scripted_phone.hpp"
#include "tools/phone-sim/backup_exchange.hpp"

namespace tarnik::device {
namespace {

namespace fs = std::filesystem;
using core::IoError;
using core::plist::Dictionary;
using core::plist::Value;
using link::LinkError;
using test_support::run_task;

TEST(StopSignal, TheFirstReasonStaysAndAWakeUpWithoutOneGoesOnWaiting) {
  // A fresh signal holds no reason. Once Stop is set, the later Quit leaves it unchanged, so
  // whoever asks first decides how the run ends.
  StopSignal stop;
  EXPECT_FALSE(read_stop_reason(stop));
  stop.request(StopReason::Stop);
  stop.request(StopReason::Quit);
  EXPECT_EQ(read_stop_reason(stop), StopReason::Stop);

  // A notification without a reason does not end the race: the work does.
  StopSignal quiet;
  // The wake-up is sent before the arm exists, so the race meets a signal that has been notified
  // while read_stop_reason would still find nothing.
  quiet.notification().notify();
  StopArm arm(quiet);
  // The work takes 30 ms, which leaves the race time to handle the empty wake-up first. If that
  // wake-up ended the race, the result would be empty instead of 7.
  auto work = []() -> Task<int> {
    co_await core::async::sleep_for(std::chrono::milliseconds(30));
    co_return 7;
  };
  // The race gets bare pointers, so the arm and its signal have to outlive it. Both are locals of
  // the test, and run_task returns only when the race is over.
  std::vector<core::async::RaceSignal*> arms{&arm};
  auto outcome = run_task(core::async::race(std::move(arms), work()));
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(*outcome.result, 7);
}

// The version exchange's race against a scripted phone.
struct Exchange {
  explicit Exchange(test_support::PhoneScript script) : phone(std::move(script)) {}
  // The link is stored in the member instead of a local, so that a test can still read its tap
  // after the run. Tests that call phone.finish() reset the link first, so the host's end is gone
  // before the seen frames are collected.
  ExchangeEnd run(StopSignal& stop) {
    link = open_reading_link(phone.host_stream(context), "UDID-1");
    return run_task(context, exchange_versions(link->client, stop));
  }
  // The order of these members matters: they are destroyed in reverse, so the link goes first,
  // then the phone, and last the context their streams run on.
  asio::io_context context;
  test_support::ScriptedPhone phone;
  std::optional<ReadingLink> link;
};

TEST(ExchangeVersions, AStopSetBeforeTheRaceEndsItBeforeAByteIsReadOrWritten) {
  test_support::PhoneScript script;
  phone_sim::open_backup(script, "UDID-1");
  Exchange exchange(script);
  StopSignal stop;
  // The reason is set before the race starts, so the stop has to win even though the phone has a
  // script to play. The two checks below cover both directions: the tap counted no message, and
  // the phone saw no frame.
  stop.request(StopReason::Quit);
  EXPECT_TRUE(std::holds_alternative<Stopped>(exchange.run(stop)));
  EXPECT_TRUE(read_tap_summary(*exchange.link->tap).message_counts.empty());  // nothing read
  exchange.link.reset();
  auto seen = exchange.phone.finish();
  EXPECT_TRUE(seen.frames.empty());  // nothing written
}

TEST(ExchangeVersions, AStopDuringTheExchangeEndsItWithoutAnotherFrame) {
  // The phone sends its versions, takes the answer and then says nothing more.
  test_support::PhoneScript script;
  // After its versions the phone expects two frames. The second expect leaves it waiting, so
  // nothing from the phone completes the exchange and the stop is what ends it.
  script.send(phone_sim::dl_message("DLMessageVersionExchange", {Value(std::int64_t{300}), Value(std::int64_t{0})}))
      .expect()
      .expect();
  Exchange exchange(script);
  StopSignal stop;
  // run_task blocks the test's own thread, so the request has to come from another one. That also
  // checks that a stop raised on a foreign thread wakes the race. The 200 ms let the exchange
  // reach its wait, and the join keeps `stop` alive for as long as the thread uses it.
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request(StopReason::Stop);
  });
  ExchangeEnd end = exchange.run(stop);
  stopper.join();
  EXPECT_TRUE(std::holds_alternative<Stopped>(end));
  exchange.link.reset();
  auto seen = exchange.phone.finish();
  // The bound is not an exact count, because on a slow machine the stop can come before the answer
  // is written, and then no frame at all is seen.
  EXPECT_LE(seen.frames.size(), 1u);  // at most the answer to the versions
}

TEST(ExchangeVersions, APhoneThatGoesQuietOrCutsGivesTheLinksError) {
  test_support::PhoneScript script;
  script.cut_after(0);
  Exchange exchange(script);
  StopSignal stop;
  ExchangeEnd end = exchange.run(stop);
  ASSERT_TRUE(std::holds_alternative<LinkError>(end));
  // The test does not fix which error a cut gives, since a closed connection can show up as a
  // reset, an early end or a broken pipe. It asks only that the error counts as the cable being
  // out.
  EXPECT_TRUE(is_cable_out(std::get<LinkError>(end))) << std::get<LinkError>(end).text();
}

TEST(IsCableOut, ExactlyTheErrorsOfAPhoneThatWentAway) {
  using Kind = IoError::Kind;
  // Each socket error carries the same text, so only its kind can decide the answer.
  auto socket = [](Kind kind) { return LinkError(LinkError::Socket{IoError::of_kind(kind, "x")}); };
  // The socket kinds are split by whether the connection is lost: a reset gives true, while a
  // timeout or a refusal gives false, because a silent or unwilling phone may still be plugged in.
  // LinkError::Timeout follows the same rule.
  const std::vector<std::pair<LinkError, bool>> cases = {
      {socket(Kind::ConnectionReset), true},
      {socket(Kind::ConnectionAborted), true},
      {socket(Kind::NotConnected), true},
      {socket(Kind::AddrInUse), true},
      {socket(Kind::AddrNotAvailable), true},
      {socket(Kind::NetworkDown), true},
      {socket(Kind::BrokenPipe), true},
      {socket(Kind::UnexpectedEof), true},
      {socket(Kind::TimedOut), false},
      {socket(Kind::ConnectionRefused), false},
      {socket(Kind::Other), false},
      {LinkError(LinkError::Tls{"handshake failed"}), true},
      {LinkError(LinkError::NoEstablishedConnection{}), true},
      {LinkError(LinkError::Usbmuxd{{link::UsbmuxdError::Kind::BadDevice, ""}}), true},
      {LinkError(LinkError::Timeout{}), false},
      {LinkError(LinkError::TlsVerifierBuild{"x"}), false},
      {LinkError(LinkError::DeviceNotFound{}), false},
      {LinkError::unexpected_response("x"), false},
      {LinkError(LinkError::InternalError{"x"}), false},
  };
  // The printed index names the alternative inside the error. All socket rows share one index, so
  // for them it does not tell which kind failed.
  for (const auto& [error, cable_out] : cases) EXPECT_EQ(is_cable_out(error), cable_out) << error.index();
}

TEST(JudgeLinkFailure, CableOutAsksTheHookAndAnythingElseDidNotStart) {
  std::vector<std::string> asked;
  // The hook notes each udid it is asked about, so the test can prove both that it was called and
  // that it was not. The coroutine reaches `asked` through the hook object, which therefore has to
  // live until the task is done.
  StillListedHook hook = [&asked](std::string udid) -> Task<StillListed> {
    asked.push_back(udid);
    co_return StillListed::Listed;
  };
  auto out = run_task(judge_link_failure(LinkError(LinkError::Tls{"bad key"}), hook, "UDID-1"));
  EXPECT_EQ(out, LinkFailure(CableOut{StillListed::Listed}));
  EXPECT_EQ(asked, std::vector<std::string>{"UDID-1"});
  // A missing service is no cable-out, so the answer is a fixed sentence with the error's own text
  // at its end. The count of `asked` stays at 1, which shows that the hook was not called this
  // time.
  auto failed = run_task(judge_link_failure(LinkError(LinkError::ServiceNotFound{}), hook, "UDID-1"));
  EXPECT_EQ(failed, LinkFailure(ServiceFailed{"The iPhone's backup service did not start: service not found"}));
  EXPECT_EQ(asked.size(), 1u);
}

TEST(StatusErrorCode, IntegersOf64BitsOnly) {
  // Only integer values count: the text "205", the real 205.0 and true all give nothing. Unsigned
  // values keep their 64 bits and are read as signed, so the largest one becomes -1 and 2^63
  // becomes INT64_MIN.
  const std::vector<std::pair<std::optional<Value>, std::optional<std::int64_t>>> cases = {
      {std::nullopt, std::nullopt},
      {Value("205"), std::nullopt},
      {Value(205.0), std::nullopt},
      {Value(true), std::nullopt},
      {Value(std::int64_t{0}), 0},
      {Value(std::int64_t{205}), 205},
      {Value(std::int64_t{-1}), -1},
      {Value(INT64_MIN), INT64_MIN},
      {Value(std::uint64_t{UINT64_MAX}), -1},  // bit for bit
      {Value(std::uint64_t{0x8000000000000000}), INT64_MIN},
  };
  for (const auto& [code, expected] : cases) {
    Dictionary status;
    status.set("MessageName", "Response");
    // A row without a value leaves the key out of the dictionary, so the first row tests a missing
    // code and not an empty one.
    if (code) status.set("ErrorCode", *code);
    EXPECT_EQ(status_error_code(status), expected) << (code ? static_cast<int>(code->kind()) : -1);
  }
}

TEST(FinishOfStatus, CompleteAfter205OrTheRefusal) {
  auto status = [](std::optional<Value> code, std::optional<Value> description) {
    Dictionary d;
    d.set("MessageName", "Response");
    if (code) d.set("ErrorCode", *code);
    if (description) d.set("ErrorDescription", *description);
    return d;
  };
  using Finish = std::variant<StatusFinish, StatusRefusal>;
  EXPECT_EQ(finish_of_status(status(std::nullopt, Value("ignored"))), Finish(StatusFinish{FinishKind::complete, {}}));
  EXPECT_EQ(finish_of_status(status(Value(0), std::nullopt)), Finish(StatusFinish{FinishKind::complete, {}}));
  // A code that is not an integer is treated like a missing one, so the text "7" ends as complete
  // and not as a refusal with code 7.
  EXPECT_EQ(finish_of_status(status(Value("7"), std::nullopt)), Finish(StatusFinish{FinishKind::complete, {}}));
  EXPECT_EQ(finish_of_status(status(Value(205), Value("Files were missing"))),
            Finish(StatusFinish{FinishKind::after_205, "Files were missing"}));
  // A description that is not text is replaced by "no description", the same words a missing one
  // gets in the refusal of 105 below.
  EXPECT_EQ(finish_of_status(status(Value(205), Value(3))),
            Finish(StatusFinish{FinishKind::after_205, "no description"}));
  EXPECT_EQ(finish_of_status(status(Value(105), std::nullopt)), Finish(StatusRefusal{105, "no description"}));
  // The sign does not matter: an integer other than 0 and 205 is a refusal, and its code is passed
  // on unchanged.
  EXPECT_EQ(finish_of_status(status(Value(-4), Value("Not enough space"))),
            Finish(StatusRefusal{-4, "Not enough space"}));
}

// The facts share the backend with the test, so a test can build them once and then change
// `listing` between calls.
DeviceFacts facts_for(std::shared_ptr<test::StandInBackend> backend, ListedDevice device) {
  DeviceFacts facts;
  facts.udid = device.udid;
  facts.device = device;
  facts.backend = std::move(backend);
  return facts;
}

TEST(FindListedDevice, TheSamePhoneUnderANewIdElseTheFactsDevice) {
  auto backend = std::make_shared<test::StandInBackend>();
  const DeviceFacts facts = facts_for(backend, {"UDID-1", 3});
  // "UDID-10" comes first and begins with the wanted udid, so a prefix match would pick id 4. The
  // match must return id 9 from the list, not the 3 held in the facts.
  backend->listing = std::vector<ListedDevice>{{"UDID-10", 4}, {"UDID-1", 9}};
  EXPECT_EQ(run_task(find_listed_device(facts)), (ListedDevice{"UDID-1", 9}));
  EXPECT_EQ(run_task(reading_device(facts)), (ListedDevice{"UDID-1", 9}));
  backend->listing = std::vector<ListedDevice>{{"udid-1", 5}};  // byte for byte
  EXPECT_EQ(run_task(find_listed_device(facts)), std::nullopt);
  // When the listing itself fails, reading_device falls back to the device in the facts, with its
  // old id 3.
  backend->listing = unexpected(DeviceError::other("no"));
  EXPECT_EQ(run_task(reading_device(facts)), (ListedDevice{"UDID-1", 3}));
  // (usbmuxd silent for 5 s is read against the simulated phone.)
}

void make_file(const fs::path& path, std::string_view text = "x") {
  fs::create_directories(path.parent_path());
  test_support::write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(RemoveTreeWithRetries, RemovesWithoutFollowingLinksAndAnAbsentPathIsGoneAtOnce) {
  test_support::TempDir dir;
  make_file(dir.path / "outside" / "keep.txt");
  make_file(dir.path / "run" / "a" / "b" / "file");
  // The link inside the tree points to a folder outside it. Removal has to delete the link itself;
  // if it went through it, keep.txt would be lost.
  fs::create_directory_symlink(dir.path / "outside", dir.path / "run" / "a" / "link");
  EXPECT_EQ(run_task(remove_tree_with_retries(dir.path / "run")), (TreeRemoval{std::nullopt, true}));
  EXPECT_FALSE(fs::exists(dir.path / "run"));
  EXPECT_TRUE(fs::exists(dir.path / "outside" / "keep.txt"));

  // Gone at the first try: a retry would have noted a failure.
  EXPECT_EQ(run_task(remove_tree_with_retries(dir.path / "never")), (TreeRemoval{std::nullopt, true}));
}

TEST(RemoveTreeWithRetries, TriesFiveTimesOnTimersThenReportsTheLastFailure) {
  test_support::TempDir dir;
  make_file(dir.path / "run" / "stuck");
  // An immutable file makes each removal attempt fail in the same way, so all the retries are used
  // up. The guard is declared after the temporary folder and so is released before it, which lets
  // the folder be cleaned up.
  auto guard = test_support::Immutable::set(dir.path / "run" / "stuck");
  if (!guard) GTEST_SKIP() << "this file system cannot make a file immutable";
  // On one thread, a ticker keeps running while the removal waits: the waits hold no thread.
  asio::io_context context;
  std::atomic<int> ticks{0};
  std::atomic<bool> done{false};
  auto ticker = [&]() -> Task<void> {
    while (!done) {
      co_await core::async::sleep_for(std::chrono::milliseconds(50));
      ++ticks;
    }
  };
  asio::co_spawn(context, ticker(), asio::detached);
  auto removal_task = [&]() -> Task<TreeRemoval> {
    TreeRemoval removal = co_await remove_tree_with_retries(dir.path / "run");
    // Setting `done` lets the ticker leave its loop at its next wake-up; without it the ticker
    // would go on forever and keep the context busy.
    done = true;
    co_return removal;
  };
  const auto start = std::chrono::steady_clock::now();
  TreeRemoval removal = run_task(context, removal_task());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));  // 100 + ... + 500
  // Waits of 1500 ms have room for about 30 ticks of 50 ms. Asking for 20 allows for late timers,
  // yet a removal that blocked the thread would stay far below it.
  EXPECT_GE(ticks.load(), 20);
  // The failure names the folder passed in, not the file inside it that could not be removed.
  EXPECT_EQ(removal, (TreeRemoval{(dir.path / "run").string() + ": Operation not permitted (os error 1)", false}));
}

TEST(RemoveUnkeptWorkAreas, RemovesUnlockedRunFoldersAndReportsWhatStays) {
  test_support::TempDir dir;
  const fs::path work = dir.path / "work";
  // A work folder that does not exist is clean, as nothing is left in it, but the failure to read
  // it is still reported. The two fields are therefore independent.
  UnkeptRemoval none = remove_unkept_work_areas(work);
  EXPECT_TRUE(none.clean);
  ASSERT_TRUE(none.failure);
  EXPECT_NE(none.failure->find("No such file or directory"), std::string::npos) << *none.failure;

  // The four folders cover the cases: one that can go, one with a `lock` file, one that cannot be
  // removed, and one whose name does not start with "run-".
  make_file(work / "run-0000000000000001" / "x" / "file");
  make_file(work / "run-0000000000000002" / "lock");
  make_file(work / "run-0000000000000003" / "stuck");
  make_file(work / "other" / "file");
  // The link is made before its target exists, which is allowed. The target follows on the next
  // line, so the link leads to a real file when the removal meets it.
  fs::create_directory_symlink(dir.path / "outside", work / "run-0000000000000001" / "link");
  make_file(dir.path / "outside" / "keep.txt");
  auto guard = test_support::Immutable::set(work / "run-0000000000000003" / "stuck");
  UnkeptRemoval removal = remove_unkept_work_areas(work);
  EXPECT_FALSE(fs::exists(work / "run-0000000000000001"));
  EXPECT_TRUE(fs::exists(work / "run-0000000000000002" / "lock"));
  EXPECT_TRUE(fs::exists(work / "other" / "file"));
  EXPECT_TRUE(fs::exists(dir.path / "outside" / "keep.txt"));
  if (guard) {
    // Only the folder that resisted makes the result unclean. The locked folder also stays, but it
    // is no failure.
    EXPECT_EQ(removal, (UnkeptRemoval{(work / "run-0000000000000003").string() +
                                          ": Operation not permitted (os error 1)",
                                      false}));
  } else {
    EXPECT_EQ(removal, (UnkeptRemoval{std::nullopt, true}));
  }
  // Once the file can be deleted again, a second call finishes the job. It reports a clean result
  // although the locked folder is still there.
  guard.reset();
  EXPECT_EQ(remove_unkept_work_areas(work), (UnkeptRemoval{std::nullopt, true}));
  EXPECT_TRUE(fs::exists(work / "run-0000000000000002" / "lock"));
}

}  // namespace
}  // namespace tarnik::device
