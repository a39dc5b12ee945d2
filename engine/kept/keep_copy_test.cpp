#include "engine/kept/keep_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include "engine/kept/work_area.hpp"
#include "engine/kept/work_area_fixtures.hpp"

namespace tarnik::kept {
namespace {

using namespace testing;

TEST(KeepCopy, RenamesWritesTheLockAndLeavesOneCopy) {
  TempDir work;
  CopyKey key = test_key(1);
  for (auto [name, sequence] : {std::pair{"run-old4", 4}, std::pair{"run-old9", 9}}) {
    fs::create_directories(work.path / name);
    write_lock(work.path / name, sequence);
  }
  KeptIndex index = make_reading(work.path / "run-new", key);
  write_file(work.path / "run-new" / "stray", Bytes{1});
  LockKey lock_key = small_lock_key("secret");
  Bytes record = {1, 2, 3};
  auto sequence = keep_copy({work.path, &index, &key, &lock_key, record, {}});
  ASSERT_TRUE(sequence) << sequence.error().text();
  EXPECT_EQ(*sequence, 10u);
  EXPECT_EQ(names_in(work.path), (std::vector<std::string>{"run-new"}));

  const fs::path folder = work.path / "run-new";
  for (const auto& name : names_in(folder))
    EXPECT_TRUE(name == "lock" || name == "tarnik-kept.index" || name.size() == 32) << name;
  EXPECT_EQ(names_in(folder).size(), 4u);
  // The lock opens with the password and gives the copy key; the fresh index reads every file.
  Bytes lock = read_file(folder / kLockFileName);
  auto unsealed = unseal_copy_key(lock, small_lock_key("secret"));
  ASSERT_TRUE(unsealed);
  EXPECT_TRUE(std::equal(unsealed->bytes().begin(), unsealed->bytes().end(), key.bytes().begin()));
  EXPECT_FALSE(unseal_copy_key(lock, small_lock_key("wrong")));
  ASSERT_EQ(index.files.size(), 2u);
  for (const auto& [path, file] : index.files) EXPECT_TRUE(read_verified(index, path)) << path;
  ASSERT_TRUE(index.record);
  EXPECT_EQ(to_bytes(index.record->span()), record);
  // Every entry carries the time of keeping.
  struct stat info {};
  ASSERT_EQ(::stat((folder / kLockFileName).c_str(), &info), 0);
  EXPECT_LT(std::abs(info.st_mtime - std::time(nullptr)), 60);

  auto again = keep_copy({work.path, &index, &key, &lock_key, record, {}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "the copy is already kept");

  // Removing takes the lock first, then the tree.
  EXPECT_EQ(remove_kept_copy_folder(folder).value(), false);
  EXPECT_FALSE(fs::exists(folder));
}

TEST(KeepCopy, FailureBeforeTheLockUndoesTheKeep) {
  TempDir work;
  CopyKey key = test_key(2);
  KeptIndex index = make_reading(work.path / "run-1", key);
  const fs::path folder = work.path / "run-1";
  auto before = names_in(folder);
  fs::create_directories(folder / kLockTemporaryName / "blocker");  // writing "lock.tmp" fails
  LockKey lock_key = small_lock_key("pw");
  auto kept = keep_copy({work.path, &index, &key, &lock_key, std::nullopt, {}});
  ASSERT_FALSE(kept);
  fs::remove_all(folder / kLockTemporaryName);
  EXPECT_EQ(names_in(folder), before);
  EXPECT_FALSE(holds_lock(folder));
  for (const auto& [path, file] : index.files) EXPECT_TRUE(read_verified(index, path)) << path;

  TempDir elsewhere;
  KeptIndex outside = make_reading(elsewhere.path / "run-2", key);
  auto refused = keep_copy({work.path, &outside, &key, &lock_key, std::nullopt, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not a reading of this work area");

  // Neither the work folder nor the reading's folder resolves (each lies behind a link to itself):
  // two failures are not one place.
  fs::create_symlink("loop-a", work.path / "loop-a");
  fs::create_symlink("loop-b", work.path / "loop-b");
  outside.run_folder = work.path / "loop-b" / "run-2";
  auto unresolved = keep_copy({work.path / "loop-a" / "work", &outside, &key, &lock_key, std::nullopt, {}});
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().text(), "not a reading of this work area");
}

// A temporary name taken by a link before keeping: the link goes, the file it names is never
// written, and the lock and the index are files of the run folder.
TEST(KeepCopy, TemporaryNamesTakenByLinksAreNeverWrittenThrough) {
  for (const char* name : {kLockTemporaryName, kIndexTemporaryName}) {
    for (bool dangling : {false, true}) {
      TempDir work;
      Outside outside;
      CopyKey key = test_key(4);
      KeptIndex index = make_reading(work.path / "run-1", key);
      const fs::path folder = work.path / "run-1";
      const fs::path target = dangling ? outside.dir.path / "created.txt" : outside.file;
      fs::create_symlink(target, folder / name);
      LockKey lock_key = small_lock_key("pw");
      auto kept = keep_copy({work.path, &index, &key, &lock_key, std::nullopt, {}});
      ASSERT_TRUE(kept) << name << ": " << kept.error().text();
      outside.expect_untouched();
      EXPECT_FALSE(fs::exists(outside.dir.path / "created.txt")) << name;
      for (const char* own : {kLockFileName, index_format::kFileName})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / own))) << name << " " << own;
      EXPECT_TRUE(unseal_copy_key(read_file(folder / kLockFileName), small_lock_key("pw"))) << name;
    }
  }
}

// A link where the reading has a folder or a kept file fails the keep before anything moves out of
// place: what the links point to stays where it is, and the reading keeps its names.
TEST(KeepCopy, LinksWhereTheReadingHasFoldersOrFilesFailTheKeep) {
  struct Case {
    const char* name;
    fs::path moved;  // moved out of the run folder and replaced by a link to where it went
  };
  const Case cases[] = {
      {"the backup folder", "Backup"},
      {"a folder on a kept file's path", "Backup/3d"},
      {"a kept file renamed after another", "Backup/Manifest.plist"},
  };
  for (const auto& c : cases) {
    TempDir work, outside;
    CopyKey key = test_key(5);
    const fs::path folder = work.path / "run-1";
    KeptIndex index = make_reading(folder, key);
    const fs::path away = outside.path / c.moved.filename();
    fs::rename(folder / c.moved, away);
    fs::create_symlink(away, folder / c.moved);
    std::map<fs::path, Bytes> outside_before;
    for (const auto& entry : fs::recursive_directory_iterator(outside.path))
      if (entry.is_regular_file()) outside_before[entry.path()] = read_file(entry.path());
    auto names_before = names_in(folder);

    LockKey lock_key = small_lock_key("pw");
    auto kept = keep_copy({work.path, &index, &key, &lock_key, std::nullopt, {}});
    ASSERT_FALSE(kept) << c.name;
    EXPECT_EQ(kept.error().error_number(), ELOOP) << c.name << ": " << kept.error().text();
    for (const auto& [path, bytes] : outside_before) EXPECT_EQ(read_file(path), bytes) << c.name << " " << path;
    EXPECT_EQ(names_in(folder), names_before) << c.name;
    EXPECT_TRUE(is_link(folder / c.moved)) << c.name;
    EXPECT_FALSE(holds_lock(folder)) << c.name;
    // The reading itself still opens through the links.
    for (const auto& [path, file] : index.files) EXPECT_TRUE(read_verified(index, path)) << c.name << " " << path;
  }

  // A run folder that is itself a link to a reading elsewhere is not a reading of this work area.
  TempDir work, outside;
  CopyKey key = test_key(5);
  KeptIndex index = make_reading(outside.path / "run-1", key);
  fs::create_symlink(outside.path / "run-1", work.path / "run-1");
  index.run_folder = work.path / "run-1";
  auto names_before = names_in(outside.path / "run-1");
  LockKey lock_key = small_lock_key("pw");
  auto kept = keep_copy({work.path, &index, &key, &lock_key, std::nullopt, {}});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), "not a reading of this work area");
  EXPECT_EQ(names_in(outside.path / "run-1"), names_before);
}

// A pipe named like a kept file is removed as itself by the tidying after the lock, never waited on.
TEST(KeepCopy, APipeAmongTheKeptNamesIsNeverWaitedOn) {
  TempDir work;
  CopyKey key = test_key(6);
  const fs::path folder = work.path / "run-1";
  KeptIndex index = make_reading(folder, key);
  ASSERT_EQ(::mkfifo((folder / "0123456789abcdef0123456789abcdef").c_str(), 0600), 0);
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::alarm(30);  // a keep that waits on the pipe dies here
    LockKey lock_key = small_lock_key("pw");
    ::_exit(keep_copy({work.path, &index, &key, &lock_key, std::nullopt, {}}) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the keep did not return";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(read_lock(folder).is<LockState::Valid>());
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "0123456789abcdef0123456789abcdef")));
}

// A keep killed after any step leaves either no lock (a reading the next sweep deletes) or a whole
// kept copy that opens with its password.
TEST(KeepCopy, KillAfterEveryStepLeavesNothingHalfKept) {
  const KeepStep steps[] = {KeepStep::Listed,         KeepStep::Checked,       KeepStep::Renamed,
                            KeepStep::IndexWritten,   KeepStep::LockWritten,   KeepStep::IndexCommitted,
                            KeepStep::LockCommitted,  KeepStep::Tidied,        KeepStep::ReadBack,
                            KeepStep::OthersRemoved};
  for (KeepStep stop : steps) {
    TempDir work;
    CopyKey key = test_key(3);
    fs::create_directories(work.path / "run-older");
    write_lock(work.path / "run-older", 2);
    KeptIndex index = make_reading(work.path / "run-x", key);
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      LockKey lock_key = small_lock_key("pw");
      (void)keep_copy({work.path, &index, &key, &lock_key, std::nullopt, [&](KeepStep s) {
                         if (s == stop) ::raise(SIGKILL);
                       }});
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << static_cast<int>(stop);

    const fs::path folder = work.path / "run-x";
    if (!holds_lock(folder)) continue;  // not kept: the sweep removes the reading
    LockState lock = read_lock(folder);
    ASSERT_TRUE(lock.is<LockState::Valid>()) << static_cast<int>(stop);
    auto copy_key = unseal_copy_key(read_file(folder / kLockFileName), small_lock_key("pw"));
    ASSERT_TRUE(copy_key) << static_cast<int>(stop);
    auto reread = read_kept_index(folder, *copy_key);
    ASSERT_TRUE(reread) << static_cast<int>(stop) << ": " << reread.error().text();
    for (const auto& [path, file] : reread->files) EXPECT_TRUE(read_verified(*reread, path)) << static_cast<int>(stop);
    EXPECT_GE(static_cast<int>(stop), static_cast<int>(KeepStep::LockCommitted));
  }
}

}  // namespace
}  // namespace tarnik::kept
