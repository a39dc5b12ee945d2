// Keeping the open copy and opening the kept copy through the Session with the Argon2id costs the
// application uses (262144 KiB, 3 passes, 1 lane), each beside Debian's argon2 command stretching a
// password with the same costs. Both steps are the key derivation plus a little file work, so each
// should stay within 1.15x the command.
//
//   kept_copy_bench [rounds]     (default 5; the best round of each counts)
//
// keep_open_copy   a copy read from a built backup is open (opened outside the timing); the step
//                  runs through run_step with a new password until it answers.
// open_kept        the kept copy's password forgotten, as after a reload; the step runs through
//                  run_step until the messages are open again.
// argon2           `argon2 SALT -id -t 3 -k 262144 -p 1 -l 32 -r` with the password on standard
//                  input, started and waited for by the shell (its start-up is a millisecond).
// The work folder goes in TARNIK_BENCH_DIR (default /tmp).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/backup-crypto/backup.hpp"
#include "engine/kept/kept_index.hpp"
#include "engine/session/closing.hpp"
#include "engine/session/keeping.hpp"
#include "engine/session/kept_copies.hpp"
#include "engine/session/leftovers.hpp"
#include "engine/session/password.hpp"
#include "engine/session/reading.hpp"
#include "engine/session/session.hpp"
#include "bench/generated_backup.hpp"
#include "tests/support/backup.hpp"
#include "tests/support/files.hpp"
#include "tests/support/messages_db.hpp"
#include "tests/support/run_task.hpp"

namespace {

using namespace tarnik;
using namespace tarnik::session;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "correct horse battery";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const test_support::BuiltBackup& backup() {
  static const test_support::BuiltBackup built = bench::kept_databases();
  return built;
}

// A freshly read copy in run folder `name`, put into the Session's slot.
void open_read_copy(Session& session, const fs::path& work, const std::string& name) {
  auto key = kept::CopyKey::random().value();
  const fs::path run = work / name;
  test_support::seal_run_folder(backup(), run, key, {.backup_folder = "00008030-BENCH", .contacts = false});
  auto index = kept::read_kept_index(run, key).value();
  std::atomic<bool> cancel{false};
  auto opened = backup::open_backup(index, backup::NoKey{}, cancel, 44, false);
  if (!opened) std::abort();
  ReadingFacts facts;
  facts.udid = "00008030-BENCH";
  OpenedCopy copy;
  copy.facts = facts;
  copy.store = std::make_shared<LockedStore>(std::move(opened->store));
  copy.read.emplace(ReadCopy{facts, std::move(index), std::move(key), std::nullopt});
  auto slot = session.shared()->reading.lock();
  ++slot->reading_id;
  slot->state = CopyState{CopyState::Opened{std::move(copy)}};
}

void close(Session& session) {
  auto closed = test_support::run_task(run_step(session, [](std::shared_ptr<SessionShared> s) { return stop_current(std::move(s)); }));
  if (!closed) std::abort();
}

double time_argon2_command(const fs::path& password_file) {
  const std::string command = "argon2 'a salt of sixteen' -id -v 13 -l 32 -r -t 3 -k 262144 -p 1 < " +
                              password_file.string() + " > /dev/null";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "the argon2 command failed (is Debian's argon2 installed?)\n");
    std::exit(1);
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const char* base = std::getenv("TARNIK_BENCH_DIR");
  const fs::path top = fs::path(base ? base : "/tmp") / ("tarnik-kept-copy-bench-" + std::to_string(::getpid()));
  const fs::path work = top / "work";
  fs::create_directories(work);
  test_support::write_file(top / "password", test_support::Bytes(kPassword, kPassword + sizeof kPassword - 1));

  EngineConfig config;
  config.work_dir = work;
  config.downloads = top / "Downloads";
  Session session(config);  // the engine's own costs: 262144 KiB, 3 passes, 1 lane

  double keep_best = 1e9, open_best = 1e9, argon2_best = 1e9;
  for (int round = 0; round < rounds; ++round) {
    open_read_copy(session, work, "run-" + std::to_string(round));
    auto start = Clock::now();
    auto kept = test_support::run_task(run_step(session, [](std::shared_ptr<SessionShared> s) {
      return keep_open_copy(std::move(s), kPassword, false);
    }));
    const double keep_s = seconds_since(start);
    if (!kept) {
      std::fprintf(stderr, "keep failed: %s\n", kept.error().text().c_str());
      return 1;
    }
    close(session);
    forget_kept_key(*session.shared());

    start = Clock::now();
    auto opened = test_support::run_task(run_step(session, [](std::shared_ptr<SessionShared> s) {
      return open_kept(std::move(s), kPassword);
    }));
    const double open_s = seconds_since(start);
    if (!opened || !*opened) {
      std::fprintf(stderr, "open_kept failed\n");
      return 1;
    }
    close(session);

    const double argon2_s = time_argon2_command(top / "password");
    std::printf("round %d: keep_open_copy %.3f s, open_kept %.3f s, argon2 %.3f s\n", round + 1, keep_s, open_s, argon2_s);
    keep_best = std::min(keep_best, keep_s);
    open_best = std::min(open_best, open_s);
    argon2_best = std::min(argon2_best, argon2_s);
  }
  std::printf("%-34s %8.3f s   anchor %-30s %8.3f s   ratio %.2f (aim <= 1.15)\n", "keep_open_copy, real Argon2id", keep_best,
              "argon2 command, same costs", argon2_best, keep_best / argon2_best);
  std::printf("%-34s %8.3f s   anchor %-30s %8.3f s   ratio %.2f (aim <= 1.15)\n", "open_kept, real Argon2id", open_best,
              "argon2 command, same costs", argon2_best, open_best / argon2_best);
  session.end();
  fs::remove_all(top);
  return 0;
}
