// The keep delegate's virtual folder at a backup's size: 300,000 dropped files in 256 folders, one of
// which holds 2,000. Times list_folder of that folder (its empty folder on disk, as the message loop
// leaves it, merged with the 2,000 virtual files) beside default_list_folder of a real folder of
// 2,000 files, each through the blocking pool on the same context; then the move of the whole tree,
// once with its 256 folders on disk (a rename and the re-keying) and once with nothing on disk (the
// re-keying alone). Every figure is the median of the rounds; the files go under TARNIK_BENCH_DIR
// (default /tmp). Arguments: rounds (default 25).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/device-link/default_file_operations.hpp"
#include "engine/device/reading/keep_delegate.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run_task.hpp"

namespace {

using namespace tarnik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::run_task;

constexpr int kFiles = 300'000;
constexpr int kFolders = 256;
constexpr int kListed = 2'000;  // files in the listed folder

std::string hex2(int n) {
  static const char digits[] = "0123456789abcdef";
  return {digits[(n >> 4) & 15], digits[n & 15]};
}

// A name like a backup's: 40 hexadecimal digits beginning with the folder's two.
std::string file_name(int folder, int n) {
  char rest[39];
  std::snprintf(rest, sizeof rest, "%038x", static_cast<unsigned>(n) * 2654435761u);
  return hex2(folder) + rest;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Tree {
  fs::path run;
  std::unique_ptr<device::KeepDelegate> delegate;
  std::optional<device::ProgressReceiver> progress;
};

// A delegate whose virtual folder holds the whole tree under "Snapshot", its folders made on disk
// only when `folders_on_disk`.
Tree make_tree(asio::io_context& context, const fs::path& run, bool folders_on_disk) {
  fs::create_directories(run);
  device::KeepDelegateOptions options;
  options.keep_list = *device::build_keep_list(false);
  options.free_space = device::free_space;
  options.create_file = device::create_file;
  std::array<std::uint8_t, kept::CopyKey::kSize> key{};
  auto [sender, receiver] = core::async::unbounded_channel<device::ProgressEvent>();
  Tree tree{run, device::new_keep_delegate(run, "00008030-bench", kept::CopyKey(key), std::move(options),
                                           std::make_shared<device::TapState>(), std::move(sender)),
            std::move(receiver)};
  const fs::path snapshot = tree.delegate->backup_folder() / "Snapshot";
  int made = 0;
  for (int folder = 0; folder < kFolders; ++folder) {
    const fs::path place = snapshot / hex2(folder);
    if (folders_on_disk) fs::create_directories(place);
    const int count = folder == 0 ? kListed : (kFiles - kListed) / (kFolders - 1) + (folder <= (kFiles - kListed) % (kFolders - 1) ? 1 : 0);
    for (int n = 0; n < count; ++n, ++made) {
      auto writer = run_task(context, tree.delegate->create_for_write(place / file_name(folder, n)));
      if (!writer) {
        std::fprintf(stderr, "create_for_write failed: %s\n", writer.error().text().c_str());
        std::exit(1);
      }
      std::array<std::uint8_t, 1> byte{7};
      (void)(*writer)->write(byte);
    }
  }
  if (made != kFiles) std::abort();
  return tree;
}

template <class F>
double time_ms(F&& run) {
  auto start = Clock::now();
  run();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 25;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: virtual_folder_bench [rounds]\n");
    return 2;
  }
  const char* dir = std::getenv("TARNIK_BENCH_DIR");
  const fs::path base = fs::path(dir ? dir : "/tmp") / ("tarnik-virtual-folder-bench-" + std::to_string(::getpid()));
  fs::create_directories(base);

  asio::io_context context;
  auto start = Clock::now();
  Tree with_disk = make_tree(context, base / "run-disk", true);
  Tree virtual_only = make_tree(context, base / "run-virtual", false);
  const double setup_s = std::chrono::duration<double>(Clock::now() - start).count();

  const fs::path real = base / "real";
  fs::create_directories(real);
  for (int n = 0; n < kListed; ++n) test_support::write_file(real / file_name(0, n), std::array<std::uint8_t, 1>{7});

  const fs::path listed = with_disk.delegate->backup_folder() / "Snapshot" / hex2(0);
  std::vector<double> virtual_ms, real_ms;
  for (int round = 0; round < rounds; ++round) {
    virtual_ms.push_back(time_ms([&] {
      auto entries = run_task(context, with_disk.delegate->list_folder(listed));
      if (!entries || entries->size() != kListed) std::abort();
    }));
    real_ms.push_back(time_ms([&] {
      auto entries = run_task(context, link::default_list_folder(real));
      if (!entries || entries->size() != kListed) std::abort();
    }));
  }

  // Each round moves the tree away and back; both moves are timed.
  std::vector<double> move_disk_ms, move_virtual_ms;
  for (Tree* tree : {&with_disk, &virtual_only}) {
    const fs::path a = tree->delegate->backup_folder() / "Snapshot";
    const fs::path b = tree->delegate->backup_folder() / "Final";
    auto& times = tree == &with_disk ? move_disk_ms : move_virtual_ms;
    for (int round = 0; round < rounds; ++round) {
      for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        times.push_back(time_ms([&] {
          auto moved = run_task(context, tree->delegate->move_item(from, to));
          if (!moved) std::abort();
        }));
      }
    }
    if (!run_task(context, tree->delegate->item_exists(a / hex2(255) / file_name(255, 0)))) std::abort();
  }

  std::printf("virtual folder of %d files in %d folders (made in %.1f s), medians of %d rounds:\n", kFiles, kFolders,
              setup_s, rounds);
  const double v = median(virtual_ms), r = median(real_ms);
  std::printf("list_folder, %d virtual files      %8.3f ms   anchor default_list_folder, %d real files %8.3f ms   ratio %.2f (aim <= 2)\n",
              kListed, v, kListed, r, v / r);
  std::printf("move of the whole tree, on disk     %8.3f ms\n", median(move_disk_ms));
  std::printf("move of the whole tree, virtual     %8.3f ms\n", median(move_virtual_ms));
  with_disk.delegate.reset();
  virtual_only.delegate.reset();
  fs::remove_all(base);
  return 0;
}
