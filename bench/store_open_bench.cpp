// Opening DIR/sms.db with DIR/sms.db-wal, timed once, with the process's peak memory. Run through
// bench/run-store-open-bench, which times `sqlite3 -readonly` and `openssl enc -d` on the same bytes
// as the anchors.
//
//   store_open_bench plain DIR
//     reads both files as the opening of a plain copy does (in pieces, each fingerprinted beside as
//     it arrives, into a buffer with room for the log's pages) and opens them as a store, which
//     finishes the fingerprints while it replays and checks the database.
//   store_open_bench kept DIR [PASSWORD]
//     makes a backup of the two files (encrypted under PASSWORD when given) and seals it into a run
//     folder in TARNIK_BENCH_DIR (default /tmp), untimed; then times what a user waits for: the
//     kept index read, the backup opened up to its store, and the conversation list.
//   store_open_bench fresh BYTES
//     has the system map BYTES of fresh memory, as the opening's buffer is mapped (on large pages,
//     ahead of use): what the machine alone takes to give a process that much new memory.
// Each prints "total S s" last, and the open modes the files' fingerprints.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/backup-crypto/backup.hpp"
#include "engine/core/platform/files.hpp"
#include "engine/core/sqlite_memory.hpp"
#include "engine/messages/conversations.hpp"
#include "engine/messages/store.hpp"
#include "tests/support/backup.hpp"
#include "tests/support/files.hpp"

namespace {

using namespace tarnik;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The run folder a kept open seals, removed however the benchmark ends (it holds a gigabyte).
std::filesystem::path g_run_folder;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_open_bench: %s\n", what.c_str());
  if (!g_run_folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(g_run_folder, ignored);
  }
  std::exit(1);
}

// A file read whole through the opening's own piece reader, its fingerprint left being taken beside
// in `hashing` for open_store to finish, as the opening of a kept copy leaves it.
backup::PlainBytes read_file(const std::filesystem::path& path, std::uint64_t extra,
                             std::optional<core::Sha256Beside>& hashing) {
  core::platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) die("cannot open " + path.string());
  auto read = [&](std::uint64_t offset, std::span<std::uint8_t> out) -> Expected<void, core::IoError> {
    auto n = TRY(core::io_result(core::platform::read_at(fd.get(), offset, out)));
    if (n != out.size()) return unexpected(core::IoError::unexpected_eof("short read"));
    return {};
  };
  auto bytes = backup::read_whole_hashing(std::filesystem::file_size(path), extra, read, hashing);
  if (!bytes) die(bytes.error().text());
  return std::move(*bytes);
}

void report(const messages::Store& store, double seconds) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("image %llu bytes, %llu frames applied, quick_check: %s; peak memory %.0f MB\n",
              static_cast<unsigned long long>(store.image_bytes),
              static_cast<unsigned long long>(store.sms_db_wal_replay ? store.sms_db_wal_replay->frames_applied : 0),
              store.quick_check.c_str(), usage.ru_maxrss / 1024.0);
  std::printf("sha256 sms.db %s\n", store.sms_db.sha256.c_str());
  if (store.sms_db_wal) std::printf("sha256 sms.db-wal %s\n", store.sms_db_wal->sha256.c_str());
  std::printf("total %.3f s\n", seconds);
}

int open_plain(const std::filesystem::path& dir) {
  auto start = Clock::now();
  messages::StoreSources sources;
  // Room for the pages the log may add, as the backup opening leaves it.
  sources.sms_db_bytes =
      read_file(dir / "sms.db", std::filesystem::file_size(dir / "sms.db-wal"), sources.sms_db_hashing).release();
  sources.sms_db_wal_bytes = read_file(dir / "sms.db-wal", 0, sources.sms_db_wal_hashing).release();
  double read_seconds = seconds_since(start);
  auto store = messages::open_store(std::move(sources), 1);
  double total = seconds_since(start);
  if (!store) die("open failed: " + store.error().text());
  std::printf("read files %.3f s; open_store %.3f s\n", read_seconds, total - read_seconds);
  report(*store, total);
  return 0;
}

int open_kept(const std::filesystem::path& dir, const char* password) {
  const char* bench_dir = std::getenv("TARNIK_BENCH_DIR");
  std::filesystem::path run = std::filesystem::path(bench_dir ? bench_dir : "/tmp") /
                              ("tarnik-store-open-" + std::to_string(::getpid()));
  g_run_folder = run;
  auto key = *kept::CopyKey::random();
  {
    test_support::BackupOptions options;
    if (password) options.password = password;
    std::vector<test_support::BackupFileSpec> files;
    files.push_back({.relative_path = test_support::kSmsDbPath, .contents = test_support::read_file(dir / "sms.db")});
    files.push_back({.relative_path = test_support::kSmsDbWalPath,
                     .contents = test_support::read_file(dir / "sms.db-wal"), .protection_class = 4});
    auto backup = test_support::build_backup(files, options);
    files.clear();
    test_support::seal_run_folder(backup, run, key, {.contacts = false});
  }
  auto start = Clock::now();
  double index_seconds = 0, open_seconds = 0;
  std::size_t conversations = 0;
  {
    auto index = kept::read_kept_index(run, key);
    if (!index) die("the kept index does not open: " + index.error().text());
    index_seconds = seconds_since(start);
    std::atomic<bool> cancel{false};
    backup::KeyInput given = password ? backup::KeyInput(core::SecureString(password)) : backup::KeyInput{};
    auto opened = backup::open_backup(*index, std::move(given), cancel, 1, false);
    if (!opened) die("open failed: " + opened.error().diagnostic());
    open_seconds = seconds_since(start) - index_seconds;
    auto rows = messages::list_conversation_rows(opened->store);
    if (!rows) die("listing failed: " + rows.error().text());
    conversations = rows->size();
    double total = seconds_since(start);
    std::printf("kept index %.3f s; open_backup %.3f s; conversation list (%zu) %.3f s\n", index_seconds,
                open_seconds, conversations, total - index_seconds - open_seconds);
    report(opened->store, total);
  }
  std::filesystem::remove_all(run);
  return 0;
}

int touch_fresh(std::size_t bytes) {
  auto start = Clock::now();
  std::vector<std::uint8_t> room;
  room.reserve(bytes);
  if (!core::platform::prefault_for_writing({room.data(), bytes})) die("the system does not map memory ahead");
  std::printf("total %.3f s\n", seconds_since(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  core::install_sqlite_memory();
  std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "plain" && argc == 3) return open_plain(argv[2]);
  if (mode == "fresh" && argc == 3) return touch_fresh(std::stoull(argv[2]));
  if (mode == "kept" && (argc == 3 || argc == 4)) return open_kept(argv[2], argc == 4 ? argv[3] : nullptr);
  std::fprintf(stderr, "usage: store_open_bench plain DIR\n       store_open_bench kept DIR [PASSWORD]\n       store_open_bench fresh BYTES\n");
  return 2;
}
