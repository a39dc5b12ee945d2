// The reading's rules that need no phone: the messages of the forwarder, the estimate, the device's
// message text and the run folder's name.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "engine/session/preflight.hpp"
#include "engine/session/reading.hpp"
#include "engine/session/reading_task.hpp"
#include "tests/support/faulty_files.hpp"
#include "tests/support/files.hpp"

namespace tarnik::session {
namespace {

namespace fs = std::filesystem;

// Checks the reading's pure rules with tables of inputs and expected results, with no phone and no
// session. One group feeds hand-made snapshots and byte counts to the message and estimate
// functions, another pins the wording built from a device's description, and the last drives
// make_run_folder in a temporary folder. The name source and the file system are passed in there,
// so name clashes and refused folders can be produced at will.
device::ArrivedCopy arrived(device::KeepKind kind, std::uint64_t size) {
  device::ArrivedCopy copy;
  copy.kind = kind;
  copy.size = size;
  return copy;
}

TEST(ReadingMessages, PercentMinutesAndFoundItems) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double percent;
    // Empty means the snapshot brings no estimate, and then the minutes come from `first` or fall
    // back to 1.
    std::optional<std::uint32_t> own;    // the snapshot's own estimate
    std::optional<std::uint32_t> first;  // F
    double want_percent;
    std::uint32_t want_minutes;
  };
  // The rows cover both clamps, the rounding up at 95 %, the snapshot's own estimate winning over
  // the first one, an own estimate of 0 raised to 1, and a first estimate at the 32-bit limit that
  // must survive the trip through double.
  for (const Case& c : {
           Case{-1, {}, 10, 0, 10},
           Case{150, {}, 10, 100, 1},
           Case{95, {}, 10, 95, 1},
           Case{0, {}, 10, 0, 10},
           Case{50, {}, {}, 50, 1},
           Case{50, 7, 10, 50, 7},
           Case{50, 0, 10, 50, 1},
           Case{kNan, {}, 10, 0, 10},  // a non-finite percent counts as 0
           Case{kInf, {}, 10, 100, 1},
           Case{-kInf, {}, 10, 0, 10},
           Case{0, {}, std::numeric_limits<std::uint32_t>::max(), 0, std::numeric_limits<std::uint32_t>::max()},
       }) {
    SCOPED_TRACE(::testing::Message() << c.percent << " " << c.first.value_or(0));
    device::Snapshot snapshot;
    snapshot.percent = c.percent;
    snapshot.minutes = c.own;
    ReadProgress message = reading_message(snapshot, c.first);
    EXPECT_EQ(message.phase, ReadPhase::Reading);
    EXPECT_EQ(message.percent, c.want_percent);
    EXPECT_EQ(message.eta_minutes, c.want_minutes);
  }

  // Two copies of one kind must merge into one found item, 5 + 7 = 12, placed after the index item
  // that arrived first.
  device::Snapshot snapshot;
  snapshot.arrived = {arrived(device::KeepKind::index, 3), arrived(device::KeepKind::messages, 5),
                      arrived(device::KeepKind::messages, 7)};
  snapshot.received = 1000;
  snapshot.kept = 15;
  // Received and kept bytes are carried over as given; the kept total is not worked out again from
  // the items.
  ReadProgress message = reading_message(snapshot, std::nullopt);
  EXPECT_EQ(message.found, (std::vector<FoundItem>{{"index", "The backup's own index files", 3},
                                                  {"messages", "Messages: iMessage, SMS and RCS", 12}}));
  EXPECT_EQ(message.received_bytes, 1000u);
  EXPECT_EQ(message.kept_bytes, 15u);
}

TEST(ReadingMessages, FirstEstimateAndTimeText) {
  EXPECT_EQ(first_estimate(std::nullopt), std::nullopt);
  EXPECT_EQ(first_estimate(0), 1u);
  // One byte over a second's worth is 2 s, still one minute.
  EXPECT_EQ(first_estimate(33'000'001), 1u);
  // 66e9 bytes are 2,000 s, or 33.3 minutes, rounded up to 34.
  EXPECT_EQ(first_estimate(66'000'000'000), 34u);
  // The largest byte count gives about 9.3e9 minutes, which is held at the 32-bit limit instead of
  // wrapping.
  EXPECT_EQ(first_estimate(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint32_t>::max());
  // Only the shape is checked, since the value depends on the clock.
  EXPECT_TRUE(std::regex_match(utc_now_text(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(Preflight, EstimatesFromUsedOrCapacityBytes) {
  struct Case {
    // With `used` empty the time comes from `capacity`, but the gigabytes stay 0.
    std::optional<std::uint64_t> used, capacity;
    std::uint32_t minutes, low, high;
    std::uint64_t gb;
  };
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // For 330e9 bytes: 10,000 s is 166.7 minutes, so 167 exact and 180 in whole hours; the low side
  // is 6,922 s or 115.4 minutes, which rounds to 120 in quarter hours. The rows at 1,499,999,999
  // and 1,500,000,000 bytes stand on both sides of the half that rounds up to 2 GB.
  for (const Case& c : {
           Case{66'000'000'000, {}, 34, 30, 30, 66},
           Case{330'000'000'000, {}, 167, 120, 180, 330},
           Case{1, {}, 1, 15, 15, 0},
           Case{{}, 128'000'000'000, 65, 45, 60, 0},
           Case{{}, {}, 60, 60, 60, 0},
           Case{1'499'999'999, {}, 1, 15, 15, 1},
           Case{1'500'000'000, {}, 1, 15, 15, 2},
           // Past 2.1e16 bytes the 86 % share passes 64 bits when worked out narrow: 3e16 bytes are
           // 629,268,293 s at the low rate, 10,487,805 min, shown as 10,487,820.
           Case{30'000'000'000'000'000, {}, 15'151'516, 10'487'820, 15'151'500, 30'000'000},
           Case{std::numeric_limits<std::uint64_t>::max(), {}, kMax, kMax, kMax, 18'446'744'074},
       }) {
    SCOPED_TRACE(::testing::Message() << c.used.value_or(0) << " " << c.capacity.value_or(0));
    device::PhoneFacts facts;
    facts.used_bytes = c.used;
    facts.capacity_bytes = c.capacity;
    Preflight p = preflight_of(facts, 123);
    EXPECT_EQ(p.estimate_minutes, c.minutes);
    EXPECT_EQ(p.estimate_low_minutes, c.low);
    EXPECT_EQ(p.estimate_high_minutes, c.high);
    EXPECT_EQ(p.used_gb, c.gb);
    EXPECT_EQ(p.free_bytes, 123u);
    // preflight_of does not set this field; the value is the struct's default, kNeedBytes.
    EXPECT_EQ(p.need_bytes, 3'000'000'000u);
  }
  device::PhoneFacts facts;
  // Unknown must read as false: the page's flag has two values, the phone's fact three.
  for (auto [flag, want] : {std::pair{device::kBackupPassword, true}, {device::kNoBackupPassword, false},
                            {device::kBackupPasswordUnknown, false}}) {
    facts.has_backup_password = flag;
    EXPECT_EQ(preflight_of(facts, 0).has_backup_password, want);
  }
  // The kept list is fixed and does not depend on the facts, which hold no byte counts here.
  EXPECT_EQ(preflight_of(facts, 0).keep,
            (std::vector<KeepItem>{{"index", "The backup's own index files", 776'000'000, std::nullopt},
                                   {"contacts", "Contacts, for names", 6'000'000, "contacts"},
                                   {"messages", "Messages: iMessage, SMS and RCS", 73'000'000, std::nullopt}}));
}

TEST(DeviceText, TrimsFullStopsAndQuotes) {
  const std::string plain = "The iPhone stopped the backup.";
  // Builds the long form; the description stands in curly quotes with the code inside them.
  auto quoted = [](std::string text, std::string code) {
    return "The iPhone stopped the backup. Apple's description: \u201C" + text + " (error " + code + ").\u201D";
  };
  struct Case {
    std::string description;
    std::uint64_t code;
    std::string want;
  };
  // "Oops. ." keeps its inner stop because the stops are stripped once: the last one goes, then
  // the space, and "Oops." is left. The row of stops around U+3000 ends as ". ." after the same
  // steps and so counts as saying nothing. The last row prints the largest 64-bit code without a
  // sign.
  for (const Case& c : {
           Case{"Backup failed.", 105, quoted("Backup failed", "105")},
           Case{"no description", 1, plain},
           Case{"No Description", 1, plain},
           Case{"", 1, plain},
           Case{" . .\u3000..\n", 1, plain},
           Case{"Oops. .", 7, quoted("Oops.", "7")},
           Case{"\u00A0Device locked\u2003", 208, quoted("Device locked", "208")},
           Case{"Bad", std::numeric_limits<std::uint64_t>::max(), quoted("Bad", "18446744073709551615")},
       }) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(device_text(c.description, c.code), c.want);
  }
}

TEST(RunFolder, SkipsNamesThatExistAndGivesUpAfterEight) {
  test_support::TempDir dir;
  // The first name drawn is the folder created below, so the first try clashes and the second, a1,
  // succeeds.
  std::uint64_t next = 0xA0;
  auto counting = [&next]() -> Expected<std::uint64_t, SessionError> { return next++; };
  fs::create_directory(dir.path / "run-00000000000000a0");
  auto made = make_run_folder(dir.path, counting);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->filename(), "run-00000000000000a1");

  // Each try draws the same taken name, so the call must end after its eight tries with an error.
  auto same = []() -> Expected<std::uint64_t, SessionError> { return 0xA0; };
  EXPECT_FALSE(make_run_folder(dir.path, same));
  auto failing = []() -> Expected<std::uint64_t, SessionError> { return unexpected(SessionError::other("no random")); };
  EXPECT_FALSE(make_run_folder(dir.path, failing));
  EXPECT_FALSE(make_run_folder(dir.path / "missing", counting));  // the parent must exist
  // The folder made by hand and the one from the first call: the calls that failed left nothing
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
}

TEST(RunFolder, OneRefusedForLackOfSpaceOrQuotaIsNoSpace) {
  using core::platform::testing::FaultyFiles;
  // Space and quota must both come out as NoSpace, which the reading task reports as disk-full;
  // another refusal stays Other.
  const struct {
    int error;
    SessionError::Kind kind;
  } cases[] = {{ENOSPC, SessionError::Kind::NoSpace}, {EDQUOT, SessionError::Kind::NoSpace}, {EACCES, SessionError::Kind::Other}};
  test_support::TempDir dir;
  auto draw = []() -> Expected<std::uint64_t, SessionError> { return 0xA0; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FaultyFiles files;
    files.make_folder_fault = {c.error, 0};
    auto made = make_run_folder(dir.path, draw, files);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), c.kind) << made.error().text();
    // One call means the refusal was not retried; a further draw is only for a name that exists.
    EXPECT_EQ(files.make_folder_fault.calls, 1);
  }
}

}  // namespace
}  // namespace tarnik::session
