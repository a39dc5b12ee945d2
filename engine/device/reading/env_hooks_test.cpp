#include "engine/device/reading/env_hooks.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/support/stand_in_backend.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run_task.hpp"

namespace tarnik::device {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using test_support::command_output;
using test_support::run_task;

// low and high are seconds, compared only when minutes has a value; the zeros in the row without
// used bytes are not looked at.
struct EstimateCase {
  std::optional<std::uint64_t> used;
  std::optional<std::uint32_t> minutes;
  std::int64_t low;
  std::int64_t high;
};

// Expected values worked out with Python's integers. The last three rows reckon more minutes than 32
// bits hold (4,294,967,296; 4,294,967,301; 9,316,537,411): cut to 32 bits they would read 0, 5 and
// 726,602,819.
const EstimateCase kEstimates[] = {
    {std::nullopt, std::nullopt, 0, 0},
    {0, 1, 0, 0},
    {1, 1, 0, 1},
    {66'000'001, 1, 2, 3},
    {3'960'000'000, 2, 84, 120},
    {3'960'000'001, 3, 84, 121},
    {8'504'035'244'100'000'000, 4'294'967'295, 178'377'324'633, 257'698'037'700},
    {8'504'035'244'100'000'001, 4'294'967'295, 178'377'324'633, 257'698'037'701},
    {8'504'035'254'000'000'001, 4'294'967'295, 178'377'324'840, 257'698'038'001},
    {UINT64_MAX, 4'294'967'295, 386'931'704'961, 558'992'244'658},
};

// 3,960,000,000 bytes / 33,000,000 is exactly 120 s, so 2 minutes; one byte more rounds up to 121
// s and so to 3 minutes. For low, 86 % is 3,405,600,000 bytes, and / 41,000,000 gives 83.06,
// rounded up to 84. The row with 257,698,037,700 s is the last whose minutes, 4,294,967,295, fit
// without being held.
TEST(SpaceAndTime, EstimatesFromTheUsedBytesAndHoldsMinutesAtTheLargest32BitValue) {
  for (const EstimateCase& c : kEstimates) {
    SCOPED_TRACE(c.used ? std::to_string(*c.used) : "none");
    PhoneFacts facts;
    facts.used_bytes = c.used;
    facts.has_backup_password = kBackupPassword;
    SpaceEstimate estimate = estimate_space_and_time(facts, 12345);
    EXPECT_EQ(estimate.minutes, c.minutes);
    if (c.minutes) {
      ASSERT_TRUE(estimate.times);
      EXPECT_EQ(estimate.times->low, seconds(c.low));
      EXPECT_EQ(estimate.times->high, seconds(c.high));
    } else {
      EXPECT_FALSE(estimate.times);
    }
    EXPECT_EQ(estimate.free_bytes, 12345u);
    EXPECT_EQ(estimate.has_backup_password, kBackupPassword);
  }
}

TEST(SpaceAndTime, MeasuresTheFreeSpaceAlsoWithoutUsedBytesAndPassesItsFailureOn) {
  test_support::TempDir dir;
  PhoneFacts facts;
  auto estimate = measure_space_and_time(facts, dir.path / "not" / "yet");
  ASSERT_TRUE(estimate) << estimate.error().text();
  EXPECT_FALSE(estimate->minutes);
  EXPECT_GT(estimate->free_bytes, 0u);
  EXPECT_EQ(estimate->has_backup_password, kBackupPasswordUnknown);

  // The path is relative on purpose: an absolute one would reach / in the end and be measured.
  auto failed = measure_space_and_time(facts, "no-such-folder-here/a/b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), core::IoError::Kind::NotFound);
}

TEST(SameIphone, TrustsNewPhonesAndElseWantsTheSameUdid) {
  struct Case {
    bool trusted_before;
    std::optional<std::string_view> udid;
    bool same;
  };
  // The wrong UDIDs of the trusted rows differ from the phone's by the letter's case, a trailing
  // space or a missing tail, so folding, trimming or prefix matching would show.
  const Case cases[] = {
      {false, std::nullopt, true}, {false, "other", true},         {false, "", true},
      {true, std::nullopt, false}, {true, "", false},              {true, "00008030-A", true},
      {true, "00008030-a", false}, {true, "00008030-A ", false},   {true, "00008030", false},
  };
  DeviceFacts facts;
  facts.udid = "00008030-A";
  for (const Case& c : cases) {
    facts.trusted_before = c.trusted_before;
    EXPECT_EQ(same_iphone(facts, c.udid), c.same) << c.trusted_before << " " << c.udid.value_or("(none)");
  }
  // Two empty strings are equal byte for byte, so a comparison alone would answer true here.
  facts.udid = "";
  facts.trusted_before = true;
  EXPECT_FALSE(same_iphone(facts, ""));
}

// f_bavail counts the blocks open to an unprivileged user, in units of f_frsize. The path is put
// between single quotes for the shell, so it must not hold one itself.
std::uint64_t python_free(const fs::path& path) {
  return std::stoull(command_output("/usr/bin/python3 -c \"import os, sys; s = os.statvfs(sys.argv[1]); "
                                    "print(s.f_bavail * s.f_frsize)\" '" + path.string() + "'"));
}

std::uint64_t df_free(const fs::path& path) {
  return std::stoull(command_output("df --output=avail -B1 '" + path.string() + "' | tail -n 1"));
}

// Other work on the machine changes the free space between two readings; ours must lie between the
// oracles' readings taken around it, give or take this much.
constexpr std::uint64_t kSlack = 64ull << 20;

// The slack is added on either side and not subtracted: with 10 MiB free, 10 MiB - 64 MiB would
// wrap around in unsigned arithmetic and fail a right answer.
void expect_between(std::uint64_t ours, std::uint64_t a, std::uint64_t b) {
  EXPECT_GE(ours + kSlack, std::min(a, b));
  EXPECT_LE(ours, std::max(a, b) + kSlack);
}

TEST(FreeSpace, AgreesWithStatvfsInPythonAndWithDfAlsoForMissingFolders) {
  test_support::TempDir dir;
  for (const fs::path& folder : {dir.path, fs::path("/dev/shm"), fs::path("/")}) {
    if (!fs::is_directory(folder)) continue;
    SCOPED_TRACE(folder.string());
    std::uint64_t before = python_free(folder);
    auto ours = free_space(folder);
    auto deeper = free_space(folder / "a" / "b" / "c");  // three components that do not exist
    std::uint64_t after = df_free(folder);
    ASSERT_TRUE(ours) << ours.error().text();
    ASSERT_TRUE(deeper) << deeper.error().text();
    expect_between(*ours, before, after);
    expect_between(*deeper, before, after);
  }
}

TEST(FreeSpace, FailsWhenNoFolderOnTheWayExists) {
  for (const fs::path& path : {fs::path("no-such-folder-here/a/b"), fs::path("no-such-folder-here"), fs::path("")}) {
    auto measured = free_space(path);
    ASSERT_FALSE(measured) << path;
    EXPECT_EQ(measured.error().kind(), core::IoError::Kind::NotFound);
    EXPECT_EQ(measured.error().text(), "no folder on the way to that place exists, so its free space cannot be measured");
  }
  // A NUL byte makes the place unreadable rather than cutting the path short at it: the nearest
  // ancestor without one is measured.
  test_support::TempDir dir;
  auto with_nul = free_space(dir.path / std::string("a\0b", 3) / "c");
  ASSERT_TRUE(with_nul) << with_nul.error().text();
}

TEST(CreateFile, CreatesOrTruncatesWith0666LessTheUmaskClosedOnExec) {
  test_support::TempDir dir;
  const fs::path path = dir.path / "kept";
  test_support::write_file(path, std::vector<std::uint8_t>(100, 7));
  // The umask belongs to the whole process. Setting it makes 0666 & ~022 = 0644 hold on any
  // machine, and it is put back before the first ASSERT, which may leave the test early.
  const mode_t old_mask = ::umask(022);
  auto truncated = create_file(path);
  auto created = create_file(dir.path / "new");
  ::umask(old_mask);
  ASSERT_TRUE(truncated) << truncated.error().text();
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(fs::file_size(path), 0u);

  struct stat status{};
  ASSERT_EQ(::stat((dir.path / "new").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_EQ(::fcntl(created->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::write(created->get(), "x", 1), 1);
  EXPECT_EQ(::fcntl(created->get(), F_GETFL) & O_ACCMODE, O_WRONLY);

  auto missing = create_file(dir.path / "no-such-folder" / "f");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), core::IoError::Kind::NotFound);
  EXPECT_EQ(missing.error().error_number(), ENOENT);
  EXPECT_EQ(missing.error().text(), core::IoError::os_error(ENOENT).text());
}

TEST(StillListed, AnswersFromTheListingAndUnknownWhenItFailsOrTakesTooLong) {
  auto backend = std::make_shared<test::StandInBackend>();
  backend->listing = std::vector<ListedDevice>{{"00008030-A", 3}, {"00008030-B", 4}};
  EXPECT_EQ(run_task(is_still_listed(backend, "00008030-B")), StillListed::Listed);
  EXPECT_EQ(run_task(is_still_listed(backend, "00008030-b")), StillListed::Gone);
  EXPECT_EQ(run_task(is_still_listed(backend, "")), StillListed::Gone);
  backend->listing = std::vector<ListedDevice>{};
  EXPECT_EQ(run_task(is_still_listed(backend, "00008030-A")), StillListed::Gone);
  // Failed listings must give Unknown and not Gone, since they say nothing about whether the phone
  // was unplugged.
  backend->listing = unexpected(DeviceError::service_missing("device socket io failed"));
  EXPECT_EQ(run_task(is_still_listed(backend, "00008030-A")), StillListed::Unknown);
  backend->listing = unexpected(DeviceError::other("io on plist"));
  EXPECT_EQ(run_task(is_still_listed(backend, "00008030-A")), StillListed::Unknown);
  // With no answer coming, only the limit can end the call; 50 ms replaces the default 5 s to keep
  // the test short.
  backend->listing.reset();  // never answers
  EXPECT_EQ(run_task(is_still_listed(backend, "00008030-A", std::chrono::milliseconds(50))), StillListed::Unknown);

  // The hook keeps the backend alive on its own.
  backend->listing = std::vector<ListedDevice>{{"00008030-A", 3}};
  // The weak pointer watches without owning. Once backend is moved into the hook, only the hook
  // and its copies hold it, so expired() turns true when the last of them is gone.
  std::weak_ptr<test::StandInBackend> weak = backend;
  StillListedHook hook = new_still_listed_hook(std::move(backend));
  EXPECT_FALSE(weak.expired());
  EnvHooks hooks = make_env_hooks(hook);
  hook = nullptr;
  EXPECT_EQ(run_task(hooks.still_listed("00008030-A")), StillListed::Listed);
  hooks = EnvHooks{};
  EXPECT_TRUE(weak.expired());
}

TEST(EnvHooks, HoldTheFourServicesAndTheConstants) {
  test_support::TempDir dir;
  EnvHooks hooks = make_env_hooks([](std::string) -> Task<StillListed> { co_return StillListed::Gone; });
  EXPECT_EQ(hooks.space_margin, 536'870'912u);
  EXPECT_EQ(hooks.space_check_step, 16'777'216u);
  EXPECT_EQ(hooks.report_interval, std::chrono::milliseconds(500));
  EnvHooks copy = hooks;
  auto free_bytes = copy.free_space(dir.path);
  ASSERT_TRUE(free_bytes) << free_bytes.error().text();
  ASSERT_TRUE(copy.create_file(dir.path / "f"));
  EXPECT_TRUE(fs::exists(dir.path / "f"));
  EXPECT_EQ(run_task(copy.still_listed("x")), StillListed::Gone);
  KeepAwake guard = copy.keep_awake();  // where the system refuses the inhibitor, its child soon exits
  // What end() returns is left unchecked, as it depends on whether this machine started the child
  // and whether it has exited yet.
  guard.end();
  EXPECT_FALSE(guard.holds_child());
}

// The state letter of a process in /proc ('Z' for a zombie); 0 when there is no such process.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The line looks like "123 (sh) S 1 ...". The name may itself hold blanks or brackets, so the
  // last ")" is sought, and the state letter lies two characters past it.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// ECHILD means the process is no longer a child left to collect. A running child gives 0 and a
// zombie its PID, both false here, but the zombie is collected by this very call.
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(KeepAwake, DroppingKillsTheChildsGroupAndReapsIt) {
  test_support::TempDir dir;
  const fs::path grandchild_file = dir.path / "grandchild";
  // A stand-in that, like the inhibitor, runs a program of its own beneath it.
  std::optional<KeepAwake> guard = start_keep_awake(
      {"/bin/sh", "-c", "sleep 60 & echo $! > '" + grandchild_file.string() + "'; wait"});
  ASSERT_TRUE(guard->holds_child());
  const pid_t child = guard->child();
  EXPECT_EQ(::getpgid(child), child);  // a group of its own
  pid_t grandchild = 0;
  // The shell opens the file before echo writes to it, so it may exist and be empty; grandchild
  // then stays 0 and the loop tries again, for about 5 s.
  for (int i = 0; i < 500 && grandchild == 0; ++i) {
    std::ifstream in(grandchild_file);
    if (!(in >> grandchild)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(grandchild, 0);

  guard.reset();
  EXPECT_TRUE(reaped(child));
  // The program beneath, in the same group, was killed too (and is gone, or a zombie for init).
  char state = 'S';
  // The grandchild is not a direct child of this process, so waitpid cannot ask about it and /proc
  // is polled instead.
  for (int i = 0; i < 500 && state != 0 && state != 'Z'; ++i) {
    state = process_state(grandchild);
    if (state != 0 && state != 'Z') std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(state == 0 || state == 'Z') << state;
}

TEST(KeepAwake, AChildThatExitedIsReapedWithoutASignalAndAMissingProgramHoldsNothing) {
  KeepAwake exited = start_keep_awake({"/bin/true"});
  ASSERT_TRUE(exited.holds_child());
  const pid_t child = exited.child();
  // end() can answer AlreadyExited only after the exit, hence the wait for the zombie state;
  // reading /proc leaves the child for end() to reap.
  for (int i = 0; i < 500 && process_state(child) != 'Z'; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(process_state(child), 'Z');
  EXPECT_EQ(exited.end(), KeepAwake::Ending::AlreadyExited);
  EXPECT_TRUE(reaped(child));
  EXPECT_EQ(exited.end(), KeepAwake::Ending::NothingHeld);

  KeepAwake running = start_keep_awake({"/bin/sleep", "60"});
  KeepAwake moved = std::move(running);
  // The source must be emptied by the move: were the PID in both guards, the second would act on a
  // child already reaped.
  EXPECT_FALSE(running.holds_child());
  EXPECT_EQ(moved.end(), KeepAwake::Ending::Killed);

  KeepAwake missing = start_keep_awake({"/no/such/program"});
  EXPECT_FALSE(missing.holds_child());
  EXPECT_EQ(missing.end(), KeepAwake::Ending::NothingHeld);
  EXPECT_FALSE(start_keep_awake({}).holds_child());
}

}  // namespace
}  // namespace tarnik::device
