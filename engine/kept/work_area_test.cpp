#include "engine/kept/work_area.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "engine/kept/index_format.hpp"
#include "engine/kept/keep_copy.hpp"
#include "engine/kept/work_area_fixtures.hpp"
#include "tests/support/immutable.hpp"

namespace tarnik::kept {
namespace {

using namespace testing;

TEST(WorkArea, ListingOrderAndUnlockedRuns) {
  TempDir work;
  for (const char* name : {"run-a", "run-b", "run-c", "run-d", "run-e", "RUN-x"}) fs::create_directories(work.path / name);
  write_lock(work.path / "run-b", 3);
  write_lock(work.path / "run-c", 7);
  write_lock(work.path / "run-e", 7);
  write_file(work.path / "run-d" / kLockFileName, Bytes{'n', 'o'});
  write_file(work.path / "run-file", Bytes{1});

  auto copies = list_kept_copies(work.path).value();
  std::vector<std::string> order;
  for (const auto& copy : copies) order.push_back(copy.folder.filename());
  EXPECT_EQ(order, (std::vector<std::string>{"run-c", "run-e", "run-b", "run-d"}));
  EXPECT_TRUE(copies[3].lock.is<LockState::Damaged>());
  EXPECT_TRUE(copies[0].lock_modified.has_value());
  EXPECT_EQ(newest_kept_copy(work.path).value()->folder.filename(), "run-c");
  auto unlocked = list_unlocked_runs(work.path).value();
  EXPECT_EQ(unlocked, (std::vector<fs::path>{work.path / "run-a", work.path / "run-file"}));
  EXPECT_FALSE(holds_lock(work.path / "run-file"));
  EXPECT_FALSE(holds_lock(work.path / "missing"));
}

// Links planted in a kept copy and in an unkept reading, to a file and a folder outside the work
// area: reading follows them, but pruning, sweeping and removing take only the links.
TEST(WorkArea, PruningSweepingAndRemovingTakeLinksNotWhatTheyPointTo) {
  TempDir work;
  Outside outside;
  CopyKey key = test_key(7);
  const fs::path folder = work.path / "run-kept";
  KeptIndex index = make_reading(folder, key);
  LockKey lock_key = small_lock_key("pw");
  ASSERT_TRUE(keep_copy({work.path, &index, &key, &lock_key, std::nullopt, {}}));

  // One kept file is moved outside and left behind as a link: the copy still reads.
  const std::string kept_name = index.files.begin()->second.entry.physical;
  const fs::path authentic = outside.dir.path / "authentic";
  fs::rename(folder / kept_name, authentic);
  fs::create_symlink(authentic, folder / kept_name);
  const Bytes authentic_bytes = read_file(authentic);
  auto reread = read_kept_index(folder, key);
  ASSERT_TRUE(reread) << reread.error().text();
  for (const auto& [path, file] : reread->files) EXPECT_TRUE(read_verified(*reread, path)) << path;
  reread = unexpected(core::IoError::other("closed"));

  fs::create_symlink(outside.file, folder / "to-file");
  fs::create_symlink(outside.folder, folder / "to-folder");
  fs::create_symlink(outside.folder, folder / "0123456789abcdef0123456789ABCDEF");
  ASSERT_EQ(::mkfifo((folder / "fedcba9876543210fedcba9876543210").c_str(), 0600), 0);
  prune_kept_folder(folder);
  // Named like kept files or not, only the regular files stay: the links and the pipe go as
  // themselves, and what the links pointed to stays as it was.
  std::vector<std::string> kept_files = {kLockFileName, index_format::kFileName};
  for (const auto& [path, file] : index.files)
    if (file.entry.physical != kept_name) kept_files.push_back(file.entry.physical);
  std::sort(kept_files.begin(), kept_files.end());
  EXPECT_EQ(names_in(folder), kept_files);
  EXPECT_EQ(read_file(authentic), authentic_bytes);
  outside.expect_untouched();

  fs::create_symlink(outside.folder, folder / "to-folder");
  EXPECT_EQ(remove_kept_copy_folder(folder).value(), false);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(read_file(authentic), authentic_bytes);
  outside.expect_untouched();

  // The sweep of an unkept reading, with links at two depths.
  const fs::path reading = work.path / "run-open";
  make_reading(reading, key);
  fs::create_symlink(outside.file, reading / "to-file");
  fs::create_symlink(outside.folder, reading / "Backup" / "to-folder");
  fs::create_symlink(outside.dir.path, reading / "Backup" / "3d" / "to-outside");
  EXPECT_EQ(list_unlocked_runs(work.path).value(), std::vector<fs::path>{reading});
  EXPECT_TRUE(remove_tree_retrying(reading));
  EXPECT_FALSE(fs::exists(fs::symlink_status(reading)));
  EXPECT_EQ(read_file(authentic), authentic_bytes);
  outside.expect_untouched();
}

TEST(WorkArea, ALockThatCannotBeRemovedLeavesTheCopyKept) {
  TempDir work;
  const fs::path folder = work.path / "run-1";
  fs::create_directories(folder);
  write_lock(folder, 1);
  auto stuck = test_support::Immutable::set(folder / kLockFileName);
  if (!stuck) GTEST_SKIP() << "this file system or process cannot make a file immutable";
  auto removed = remove_kept_copy_folder(folder);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().error_number(), EPERM);
  EXPECT_TRUE(holds_lock(folder));
  EXPECT_TRUE(read_lock(folder).is<LockState::Valid>());
}

}  // namespace
}  // namespace tarnik::kept
