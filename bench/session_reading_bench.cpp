// A whole reading through the Session beside the bare backup run on the same backup, and the
// Session reading's peak memory as the backup grows.
//
//   session_reading_bench [GiB] [rounds]     (default 4 GiB, 2 rounds; the best round of each counts)
//
// session   the simulated phone (its usbmuxd on loopback TCP, found by the Session's own device
//           watch) backs up a built backup plus generated files of 64 MiB up to GiB in all;
//           begin_reading is called and the time runs until the page's sink receives `done`. The
//           opening of the messages store that `done` waits for is timed apart, on the same kept
//           copy, and taken off.
// bare      the same backup read by the backup run's steps alone (the reading task's order, no
//           Session, no forwarder, no opening), over the same usbmuxd and the facts the watch read.
// Then Session readings of 1 GB and 10 GB with the same number of files (64): the peak resident
// memory of each (VmHWM, started again before each reading; the simulated phone runs in this
// process and is counted too), which should stay flat. The aim: the Session's reading less its
// store opening within 1.05x the bare run.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "bench/peak_memory.hpp"
#include "engine/backup-crypto/backup.hpp"
#include "tests/support/driven_reading.hpp"
#include "engine/session/closing.hpp"
#include "engine/session/device_status.hpp"
#include "engine/session/reading.hpp"
#include "engine/session/session.hpp"
#include "bench/generated_backup.hpp"
#include "tests/support/backup.hpp"
#include "tests/support/files.hpp"
#include "tests/support/messages_db.hpp"
#include "tests/support/run_task.hpp"
#include "tools/phone-sim/backup_exchange.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace {

using namespace tarnik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::kept_databases;
using bench::kFileSize;
using bench::kFlatFiles;
using bench::kRecord;
using bench::upload_of;

constexpr char kUdid[] = "00008030-BENCHSESS001";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "session_reading_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

fs::path bench_folder() {
  const char* dir = std::getenv("TARNIK_BENCH_DIR");
  return fs::path(dir ? dir : "/tmp") / ("tarnik-session-reading-bench-" + std::to_string(::getpid()));
}

// The page's channel: notes when `done` (or any final message) came.
struct Page {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<session::ReadProgress> last;
  Clock::time_point at;

  session::ProgressSink sink() {
    return std::make_shared<const std::function<void(session::ReadProgress)>>([this](session::ReadProgress m) {
      if (m.phase == session::ReadPhase::Reading || m.phase == session::ReadPhase::WaitPasscode) return;
      std::lock_guard lock(mutex);
      at = Clock::now();
      last = std::move(m);
      changed.notify_all();
    });
  }
};

struct Bench {
  test_support::TempDir dir;
  std::unique_ptr<phone_sim::PhoneSim> sim = phone_sim::PhoneSim::on_loopback();
  std::uint32_t id = 0;
  fs::path work;
  std::unique_ptr<session::Session> engine;

  explicit Bench(const fs::path& folder) : work(folder / "work") {
    fs::create_directories(work);
    id = sim->attach(phone_sim::phone_spec(kUdid));
    sim->trust_new_host(id, "BENCH-HOST");
    device::EngineConfig config;
    config.work_dir = work;
    config.downloads = folder / "Downloads";
    config.usbmuxd_address = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), sim->port());
    config.watch_interval = std::chrono::milliseconds(100);
    engine = std::make_unique<session::Session>(std::move(config));
    // The start's space check sees room; the keep delegate measures the disk itself.
    engine->shared()->free_space = [work = work](const fs::path& p) -> Expected<std::uint64_t, core::IoError> {
      if (p == work) return std::uint64_t{1} << 40;
      return device::free_space(p);
    };
    auto step = [](std::shared_ptr<session::SessionShared> s) { return session::device_snapshot(std::move(s)); };
    if (!test_support::run_task(session::run_step(*engine, step))) fail("no device status");
    for (int i = 0; i < 500 && !session::connected_facts(*engine->shared()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!session::connected_facts(*engine->shared())) fail("the watch never reported the phone");
  }

  void play(const phone_sim::PhoneScript& script) {
    sim->with_phone(id, [&](phone_sim::PhoneSpec& p) { p.backup_scripts.push_back(script); });
  }

  void stop() {
    auto step = [](std::shared_ptr<session::SessionShared> s) { return session::stop_current(std::move(s)); };
    (void)test_support::run_task(session::run_step(*engine, step));
  }

  struct Measured {
    double seconds = 0;  // to `done`
    double opening = 0;  // the store opening, timed apart
    double peak_mb = 0;
  };

  Measured session_reading(const phone_sim::PhoneScript& script) {
    play(script);
    Page page;
    bench::reset_peak();
    const auto start = Clock::now();
    auto step = [sink = page.sink()](std::shared_ptr<session::SessionShared> s) {
      return session::begin_reading(std::move(s), session::StartOptions{}, sink);
    };
    if (!test_support::run_task(session::run_step(*engine, step))) fail("the reading did not start");
    {
      std::unique_lock lock(page.mutex);
      page.changed.wait(lock, [&] { return page.last.has_value(); });
      if (page.last->phase != session::ReadPhase::Done)
        fail("the reading ended with " + page.last->code.value_or("cable out"));
    }
    Measured m{std::chrono::duration<double>(page.at - start).count(), 0, bench::status_mb("VmHWM")};
    {
      auto slot = engine->shared()->reading.lock();
      auto* opened = slot->state.get<session::CopyState::Opened>();
      if (!opened || !opened->copy.read) fail("no opened copy");
      std::atomic<bool> cancel{false};
      const auto again = Clock::now();
      auto store = backup::open_backup(opened->copy.read->index, backup::NoKey{}, cancel, 44, false);
      m.opening = seconds_since(again);
      if (!store) fail("the copy does not open again");
    }
    stop();
    return m;
  }

  // `on_engine`: the run's steps driven from a task on the Session's runtime (two workers), as the
  // reading task is, instead of from this thread's own loop.
  double bare_reading(const phone_sim::PhoneScript& script, bool on_engine = false) {
    play(script);
    auto facts = session::connected_facts(*engine->shared());
    if (!facts) fail("no facts");
    auto key = kept::CopyKey::random();
    if (!key) fail(key.error().text());
    auto [sender, receiver] = core::async::unbounded_channel<device::ProgressEvent>();
    device::StopSignal stop_signal;
    const fs::path run = work / "run-00000000000000b1";
    device::test::TestReading reading{*facts, run, key->copy(), {}, &stop_signal, std::move(sender), {}};
    const auto start = Clock::now();
    std::optional<device::test::RunEnd> end;
    if (on_engine) {
      auto step = [&reading, &end](std::shared_ptr<session::SessionShared>) -> core::async::Task<Expected<bool, session::SessionError>> {
        end.emplace(co_await device::test::drive_reading(reading));
        co_return true;
      };
      if (!test_support::run_task(session::run_step(*engine, step))) fail("the bare run on the engine failed");
    } else {
      end.emplace(test_support::run_task(device::test::drive_reading(reading)));
    }
    const double seconds = seconds_since(start);
    if (!std::holds_alternative<device::ReadFinished>(*end)) fail("the bare run ended " + device::test::describe(*end));
    fs::remove_all(run);
    return seconds;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const double gib = argc > 1 ? std::atof(argv[1]) : 4.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  if (!(gib > 0) || rounds < 1) {
    std::fprintf(stderr, "usage: session_reading_bench [GiB] [rounds]\n");
    return 2;
  }
  const fs::path folder = bench_folder();
  fs::create_directories(folder);
  {
    const auto backup = kept_databases();
    Bench bench(folder);
    const auto total = static_cast<std::uint64_t>(gib * (1 << 30));
    const std::size_t files = std::max<std::size_t>(1, static_cast<std::size_t>(total / kFileSize));
    const phone_sim::PhoneScript script = phone_sim::whole_backup(upload_of(backup, total, files, kUdid));
    double best_bare = 0, best_engine = 0, best_session = 0;
    Bench::Measured session{};
    for (int round = 0; round < rounds; ++round) {
      const double bare = bench.bare_reading(script);
      const double engine = bench.bare_reading(script, true);
      if (best_engine == 0 || engine < best_engine) best_engine = engine;
      Bench::Measured s = bench.session_reading(script);
      if (best_bare == 0 || bare < best_bare) best_bare = bare;
      if (best_session == 0 || s.seconds - s.opening < best_session) best_session = s.seconds - s.opening, session = s;
    }
    std::printf("session reading of %.2f GiB: %zu generated files, %llu bytes on the wire, %d rounds, best:\n", gib,
                files, static_cast<unsigned long long>(script.bytes_to_send()), rounds);
    std::printf("  bare backup run               %7.3f s\n", best_bare);
    std::printf("  bare run on the engine        %7.3f s\n", best_engine);
    std::printf("  session reading to done       %7.3f s  (store opening %.3f s)  peak %6.1f MB\n", session.seconds,
                session.opening, session.peak_mb);
    std::printf("  session less the opening      %7.3f s  ratio %.3f to the bare run (aim at most 1.05), %.3f to "
                "the bare run on the engine\n",
                best_session, best_session / best_bare, best_session / best_engine);

    std::printf("peak memory with %zu generated files:\n", kFlatFiles);
    double first_peak = 0;
    for (std::uint64_t size : {std::uint64_t{1'000'000'000}, std::uint64_t{10'000'000'000}}) {
      phone_sim::PhoneScript grown = phone_sim::whole_backup(upload_of(backup, size, kFlatFiles, kUdid));
      Bench::Measured m = bench.session_reading(grown);
      if (first_peak == 0) first_peak = m.peak_mb;
      std::printf("  %5.1f GB  %7.3f s  peak %6.1f MB (%+.1f%%)\n", size / 1e9, m.seconds, m.peak_mb,
                  100 * (m.peak_mb - first_peak) / first_peak);
    }
  }
  fs::remove_all(folder);
  return 0;
}
