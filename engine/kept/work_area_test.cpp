#include "engine/kept/work_area.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "engine/kept/index_format.hpp"
#include "engine/kept/test_support.hpp"

namespace tarnik::kept {
namespace {

using namespace testing;

LockKey small_lock_key(std::string_view password) {
  Salt salt{};
  salt.fill(7);
  return stretch_password(core::as_bytes(password), salt, Argon2Settings{64, 1, 1}).value();
}

void write_lock(const fs::path& folder, std::uint64_t sequence) {
  auto bytes = seal_lock(sequence, small_lock_key("pw"), test_key(9)).value();
  write_file(folder / kLockFileName, Bytes(bytes.begin(), bytes.end()));
}

// A finished reading's run folder: two kept files under the names the backup uses, and its index.
KeptIndex make_reading(const fs::path& folder, const CopyKey& key) {
  fs::create_directories(folder / "Backup" / "3d");
  std::vector<KeptEntry> entries;
  const std::pair<std::string, std::string> files[] = {{"Manifest.plist", "Backup/Manifest.plist"},
                                                       {"3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28", "Backup/3d/sms"}};
  std::size_t n = 0;
  for (const auto& [path, physical] : files) {
    Bytes plain = pattern(1000 + 20000 * n++);
    auto writer = KeptFileWriter::to_memory(key).value();
    EXPECT_TRUE(writer.write(plain));
    FinishedKeptFile finished = writer.finish().value();
    write_file(folder / physical, to_bytes(writer.take_sealed().span()));
    entries.push_back({path, physical, fs::path(path).filename(), FileKind::Index, "a file", finished.plaintext_length,
                       finished.sha256, finished.file_id, true});
  }
  auto plaintext = write_kept_index({"Backup", ReadingEnd::Complete, false}, entries, std::nullopt).value();
  write_file(folder / index_format::kFileName, seal(plaintext.span(), key));
  return read_kept_index(folder, key).value();
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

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

TEST(WorkArea, KeepRenamesWritesLockAndLeavesOneCopy) {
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

TEST(WorkArea, FailureBeforeTheLockUndoesTheKeep) {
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
}

// A keep killed after any step leaves either no lock (a reading the next sweep deletes) or a whole
// kept copy that opens with its password.
TEST(WorkArea, KillAfterEveryStepLeavesNothingHalfKept) {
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
