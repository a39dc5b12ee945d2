// A reading's kept upload through the keep delegate beside the kept-file writer alone, and the cost
// of one dropped file.
//
//   keep_delegate_bench [GiB] [rounds] [dropped files]     (default 4 GiB, 3 rounds, 200,000 files)
//
// kept     the messages database created through create_for_write, GiB of random bytes written to
//          its KeptUpload in 32 KiB writes (as the message loop hands over upload records), then
//          file_finished seals it. Free space is measured every 16 MiB, as in a reading.
// anchor   the same bytes in the same 32 KiB writes through a KeptFileWriter over a new file in
//          the same folder, then finish().
// Both files go to TARNIK_BENCH_DIR (default /tmp) and are removed after each round; the best round
// of each counts, and the kept upload's share of the anchor's rate is printed (the aim is at least
// 90%).
// dropped  files not on the keep-list, each created through create_for_write (a DiscardUpload and
//          its virtual entry), given one 1 KiB write, and finished, the tap having seen its end; the
//          mean time per file over all of them, with the virtual folder growing as in a backup.
#include <asio/io_context.hpp>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/core/bytes.hpp"
#include "engine/device-link/backup_loop.hpp"
#include "engine/device/reading/keep_delegate.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/scripted_phone.hpp"

namespace {

using namespace tarnik;
using namespace tarnik::device;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWrite = 32'768;
constexpr std::size_t kPool = std::size_t{64} << 20;  // random bytes, written over and over
constexpr char kUdid[] = "00008030-bench";

fs::path bench_folder() {
  const char* dir = std::getenv("TARNIK_BENCH_DIR");
  return fs::path(dir ? dir : "/tmp") / ("tarnik-keep-delegate-bench-" + std::to_string(::getpid()));
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "keep_delegate_bench: %s\n", what.c_str());
  std::exit(1);
}

// Hands `total` bytes of the pool to `write` in pieces of kWrite.
template <class Write>
void feed(const std::vector<std::uint8_t>& pool, std::uint64_t total, Write&& write) {
  std::size_t at = 0;
  for (std::uint64_t done = 0; done < total; done += kWrite) {
    if (at + kWrite > pool.size()) at = 0;
    write(std::span(pool).subspan(at, kWrite));
    at += kWrite;
  }
}

KeepDelegateOptions options_for(const KeepList& list) {
  KeepDelegateOptions options;
  options.keep_list = list;
  options.free_space = free_space;
  options.create_file = create_file;
  return options;
}

double anchor_seconds(const fs::path& folder, const kept::CopyKey& key, const std::vector<std::uint8_t>& pool,
                      std::uint64_t total) {
  fs::path path = folder / "anchor.kept";
  auto start = Clock::now();
  {
    auto fd = create_file(path);
    if (!fd) fail(fd.error().text());
    auto writer = kept::KeptFileWriter::to_file(std::move(*fd), key);
    if (!writer) fail(writer.error().text());
    feed(pool, total, [&](std::span<const std::uint8_t> piece) {
      if (!writer->write(piece)) fail("the anchor's write failed");
    });
    if (!writer->finish()) fail("the anchor's finish failed");
  }  // the file is closed inside the timing, as the kept upload's is
  double seconds = seconds_since(start);
  fs::remove(path);
  return seconds;
}

double kept_seconds(const fs::path& folder, const kept::CopyKey& key, const KeepList& list,
                    const std::vector<std::uint8_t>& pool, std::uint64_t total) {
  std::string sms;
  for (const auto& [name, entry] : list)
    if (entry.item == 0) sms = name;
  const std::string device_path = std::string(kUdid) + "/3d/" + sms;
  fs::create_directories(folder / kUdid / "3d");
  auto [sender, receiver] = core::async::unbounded_channel<ProgressEvent>();
  auto tap = std::make_shared<TapState>();
  auto delegate = new_keep_delegate(folder, kUdid, key, options_for(list), tap, std::move(sender));

  auto start = Clock::now();
  auto writer = test_support::run_task(delegate->create_for_write(link::join_device_path(folder, device_path)));
  if (!writer) fail(writer.error().text());
  feed(pool, total, [&](std::span<const std::uint8_t> piece) {
    auto n = (*writer)->write(piece);
    if (!n || *n != piece.size()) fail("a kept upload's write failed");
  });
  delegate->file_finished(device_path);  // no tap here: sealed on the writer's word, the same work
  writer->reset();
  double seconds = seconds_since(start);

  auto summary = finish_delegate(std::move(delegate));
  if (summary.first_failure || summary.uploads.size() != 1 ||
      summary.uploads.begin()->second.outcome != UploadOutcome::Sealed ||
      summary.uploads.begin()->second.plain_size != total)
    fail("the kept upload was not sealed whole");
  fs::remove_all(folder / kUdid);
  return seconds;
}

test_support::Bytes u32(std::uint32_t value) {
  test_support::Bytes out(4);
  core::write_be(out.data(), value);
  return out;
}

double dropped_seconds(const fs::path& folder, const kept::CopyKey& key, const KeepList& list, std::uint32_t files) {
  auto [sender, receiver] = core::async::unbounded_channel<ProgressEvent>();
  auto tap = std::make_shared<TapState>();
  auto delegate = new_keep_delegate(folder, kUdid, key, options_for(list), tap, std::move(sender));
  tap->feed(test_support::dl_frame(core::plist::Value(
      core::plist::Array{core::plist::Value("DLMessageUploadFiles"), core::plist::Value(core::plist::Dictionary())})));
  std::vector<std::uint8_t> kilobyte(1024, 0x5A);

  std::vector<std::string> names;
  names.reserve(files);
  for (std::uint32_t i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s/%02x/%038x", kUdid, i % 256, i * 2654435761u);
    names.emplace_back(name);
  }

  auto run = [&]() -> core::async::Task<void> {
    for (const auto& name : names) {
      // The tap sees the file's names and its end, as it would on the service stream.
      auto stream = test_support::concat({u32(6), test_support::Bytes{'d', 'e', 'v', 'i', 'c', 'e'},
                                          u32(static_cast<std::uint32_t>(name.size())),
                                          test_support::Bytes(name.begin(), name.end()), u32(1), {0}});
      tap->feed(stream);
      auto writer = co_await delegate->create_for_write(link::join_device_path(folder, name));
      if (!writer) fail(writer.error().text());
      if (!(*writer)->write(kilobyte)) fail("a dropped upload's write failed");
      delegate->file_finished(name);
    }
  };
  auto start = Clock::now();
  test_support::run_task(run());
  double seconds = seconds_since(start);

  auto summary = finish_delegate(std::move(delegate));
  if (summary.files_finished != files || summary.received != std::uint64_t{files} * 1024 ||
      !read_tap_summary(*tap).healthy)
    fail("the dropped files were not all counted");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t gib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::uint32_t files = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 200'000;
  const std::uint64_t total = gib << 30;
  if (sodium_init() < 0) fail("libsodium did not start");
  std::vector<std::uint8_t> pool(kPool);
  randombytes_buf(pool.data(), pool.size());
  auto key = kept::CopyKey::random();
  if (!key) fail(key.error().text());
  auto list = build_keep_list(true);
  if (!list) fail("no keep-list");
  fs::path folder = bench_folder();
  fs::create_directories(folder);

  double best_anchor = 1e300, best_kept = 1e300;
  for (int round = 0; round < rounds; ++round) {
    double anchor = anchor_seconds(folder, *key, pool, total);
    double kept = kept_seconds(folder, *key, *list, pool, total);
    std::printf("round %d: anchor %.3f s, kept upload %.3f s\n", round + 1, anchor, kept);
    best_anchor = std::min(best_anchor, anchor);
    best_kept = std::min(best_kept, kept);
  }
  double dropped = dropped_seconds(folder, *key, *list, files);
  fs::remove_all(folder);

  const double mb = static_cast<double>(total) / 1e6;
  std::printf("upload of %llu GiB kept through KeptUpload (32 KiB writes): %8.0f MB/s   anchor KeptFileWriter alone "
              "%8.0f MB/s   ratio %.2f (aim >= 0.90)\n",
              static_cast<unsigned long long>(gib), mb / best_kept, mb / best_anchor, best_anchor / best_kept);
  std::printf("dropped file (create_for_write, DiscardUpload, virtual entry, file_finished), %u files: %.2f us each\n",
              files, dropped / files * 1e6);
  return 0;
}
