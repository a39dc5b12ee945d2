/*
 * Runs the lock against real files in temporary folders, covering a fresh take, a leftover file, a
 * held lock, a replaced file and a folder that cannot be made. The after_open hook makes the
 * replacement happen at an exact point, so no second process or timing is needed.
 */
#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/files.hpp"

namespace tarnik::app {
namespace {

using test_support::TempDir;

// Gives 0 when the file cannot be examined.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(InstanceLock, TakenInANewFolderAndAgainOverAStaleFile) {
  TempDir dir;
  // The parent "a" does not exist yet either, so this also covers making missing parents.
  const auto data = dir.path / "a" / "com.tarnik.import";
  {
    auto first = take_instance_lock(data);
    auto* taken = std::get_if<InstanceLockFile>(&first);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->path, data / "instance");
    struct stat st{};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Closing without releasing leaves the file as a crash would.
  }
  ASSERT_TRUE(std::filesystem::exists(data / "instance"));
  const ino_t stale = inode_of(data / "instance");
  auto again = take_instance_lock(data);
  auto* taken = std::get_if<InstanceLockFile>(&again);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(inode_of(data / "instance"), stale);  // opened, never replaced or truncated
  release_instance_lock(std::move(*taken));
  EXPECT_FALSE(std::filesystem::exists(data / "instance"));
}

TEST(InstanceLock, HeldByAnotherOpenFileIsAnotherInstance) {
  TempDir dir;
  // This outcome must stay alive through the second take, because destroying it would close the
  // descriptor and free the lock.
  auto first = take_instance_lock(dir.path);
  ASSERT_TRUE(std::holds_alternative<InstanceLockFile>(first));
  // flock belongs to the open file, so a second open in this process stands for another process.
  EXPECT_TRUE(std::holds_alternative<OtherInstance>(take_instance_lock(dir.path)));
}

TEST(InstanceLock, AFileReplacedBetweenOpenAndLock) {
  TempDir dir;
  const auto path = dir.path / "instance";
  // Unlinking first gives the path a new inode; writing over the old file would keep the inode and
  // the check would pass.
  auto replace = [&] {
    ::unlink(path.c_str());
    test_support::write_file(path, test_support::Bytes{});
  };
  int attempts = 0;
  auto always = take_instance_lock(dir.path, [&] {
    ++attempts;
    replace();
  });
  auto* error = std::get_if<core::IoError>(&always);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(lock_given_up_line(*error),
            "SINGLEINSTANCE1: the one-instance lock could not be taken (the lock file was replaced while it was "
            "being taken); starting without it, as before");

  attempts = 0;
  auto once = take_instance_lock(dir.path, [&] {
    // The first attempt sees 0 and replaces the file, the second sees 1 and leaves it, so the lock
    // is taken with the count at 2.
    if (attempts++ == 0) replace();
  });
  EXPECT_TRUE(std::holds_alternative<InstanceLockFile>(once));
  EXPECT_EQ(attempts, 2);
}

TEST(InstanceLock, AFolderThatCannotBeMadeGivesUp) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so making the folder fails and the take
  // returns at once without another attempt.
  test_support::write_file(dir.path / "file", test_support::Bytes{1});
  auto outcome = take_instance_lock(dir.path / "file" / "data");
  auto* error = std::get_if<core::IoError>(&outcome);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tarnik::app
