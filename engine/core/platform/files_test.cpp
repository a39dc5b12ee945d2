/*
 * Checks temporary files, exclusive renames, the sorting of errors and the syncing of folders.
 * Tests of success use the real system in a Folder made for the test; tests of failure often use
 * FaultyFiles, whose faults hold the errno to report in `error`, may be limited by `only_call`,
 * and count the calls made in `calls`. Those counts show whether a call was tried again, given up
 * or skipped.
 */
#include "engine/core/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "tests/support/faulty_files.hpp"
#include "tests/support/text_files.hpp"
#include "tests/support/expected.hpp"

namespace tarnik::core::platform {
namespace {

namespace fs = std::filesystem;
using testing::FaultyFiles;
using testing::Folder;
using testing::os_error;
using testing::read_text;
using testing::write_text;
using test_support::error_of;

TEST(TemporaryFile, NamedRandomlyCreatedPrivateAndWritable) {
  Folder folder;
  auto first = create_temporary_file(system_file_system(), folder.path, ".pre-", 6, ".part", 10);
  auto second = create_temporary_file(system_file_system(), folder.path, ".pre-", 6, ".part", 10);
  ASSERT_TRUE(first && second);
  // Holds whatever is drawn: the first file is still there, so the same name would be refused and
  // another drawn.
  EXPECT_NE(first->path, second->path);
  std::string name = first->path.filename().string();
  // ".pre-" is 5 characters, then 6 drawn ones, then the 5 of ".part".
  ASSERT_EQ(name.size(), 5u + 6 + 5) << name;
  EXPECT_TRUE(name.starts_with(".pre-") && name.ends_with(".part")) << name;
  for (char c : name.substr(5, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  EXPECT_EQ(first->path.parent_path(), folder.path);

  struct stat st {};
  ASSERT_EQ(::fstat(first->file.get(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so the mode must be 0600 and nothing
  // more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::uint8_t bytes[] = {'a', 'b'};
  ASSERT_TRUE(system_file_system().write_all(first->file.get(), bytes));
  ASSERT_TRUE(system_file_system().full_sync(first->file.get()));
  // Without this flag a program started by this process would inherit the open file.
  EXPECT_EQ(::fcntl(first->file.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Reading by path what was written by descriptor shows that both name the same file.
  EXPECT_EQ(read_text(first->path), "ab");
}

TEST(TemporaryFile, TakenNamesAreDrawnAgainUpToTheLimit) {
  Folder folder;
  {
    // Names in use, then a free one.
    FaultyFiles files;
    // Only the first creation fails, so the second succeeds: two calls out of the three allowed.
    files.create.error = EEXIST;
    files.create.only_call = 1;
    auto created = create_temporary_file(files, folder.path, ".t-", 6, ".part", 3);
    ASSERT_TRUE(created);
    EXPECT_EQ(files.create.calls, 2);
  }
  {
    FaultyFiles files;
    // EADDRINUSE counts as a taken name just as EEXIST does.
    files.create.error = EADDRINUSE;
    files.create.only_call = 1;
    EXPECT_TRUE(create_temporary_file(files, folder.path, ".t-", 6, ".part", 3));
  }
  {
    FaultyFiles files;
    // With no only_call each creation fails, so all 1000 attempts are used.
    files.create.error = EEXIST;
    auto created = create_temporary_file(files, folder.path, ".t-", 6, ".part", 1000);
    ASSERT_FALSE(created);
    EXPECT_EQ(files.create.calls, 1000);
    // One error passes both comparisons: it is the FileErrc value itself, and its default
    // condition is file_exists.
    EXPECT_EQ(created.error().error, std::errc::file_exists);
    EXPECT_EQ(created.error().error, make_error_code(FileErrc::too_many_temporary_files));
    EXPECT_EQ(created.error().error.message(), "too many temporary files exist");
    EXPECT_EQ(created.error().path, folder.path);
  }
}

TEST(TemporaryFile, OtherFailuresEndAtOnceWithTheNameTried) {
  Folder folder;
  FaultyFiles files;
  files.create.error = EACCES;
  auto created = create_temporary_file(files, folder.path, ".t-", 6, ".part", 100);
  ASSERT_FALSE(created);
  // Of 100 attempts allowed only one is made, because a new name would not cure EACCES.
  EXPECT_EQ(files.create.calls, 1);
  EXPECT_EQ(created.error().error, os_error(EACCES));
  // The error carries the path that was tried, which lies in the folder, and not the folder itself
  // as when attempts run out.
  EXPECT_EQ(created.error().path.parent_path(), folder.path);

  auto missing = create_temporary_file(system_file_system(), folder.path / "missing", ".t-", 6, ".part", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory);
}

// A dangling link is the case that a look with fs::exists would miss: it follows the link, finds
// nothing and calls the name free. The exclusive rename must see the link itself as taking the
// name.
TEST(ExclusiveRename, NeverReplacesWhatHasTheName) {
  Folder folder;
  fs::path from = folder.path / "from", file = folder.path / "file", dangling = folder.path / "dangling";
  write_text(from, "new");
  write_text(file, "old");
  fs::create_symlink(folder.path / "nowhere", dangling);

  for (const fs::path& taken : {file, dangling}) {
    auto renamed = system_file_system().rename_no_replace(from, taken);
    ASSERT_FALSE(renamed) << taken;
    EXPECT_EQ(renamed.error(), std::errc::file_exists);
    // A taken name must not pass for a missing feature, or a caller might turn to another way of
    // placing the file.
    EXPECT_FALSE(placing_not_offered(renamed.error()));
  }
  EXPECT_EQ(read_text(file), "old");
  // Nothing was made through the link at the place it points to.
  EXPECT_FALSE(fs::exists(folder.path / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(dangling));

  // Works only if both refusals left `from` in its place.
  ASSERT_TRUE(system_file_system().rename_no_replace(from, folder.path / "to"));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(read_text(folder.path / "to"), "new");
}

TEST(ExclusiveRename, AMissingCallIsRememberedAFileSystemThatRefusesIsNot) {
  Folder folder;
  write_text(folder.path / "a", "a");
  FaultyFiles files;
  // EINVAL is not remembered, so the second try reaches the call again and the count is 2.
  files.exclusive_rename.error = EINVAL;
  EXPECT_EQ(error_of(files.rename_no_replace(folder.path / "a", folder.path / "b")), os_error(EINVAL));
  EXPECT_EQ(error_of(files.rename_no_replace(folder.path / "a", folder.path / "b")), os_error(EINVAL));
  EXPECT_EQ(files.exclusive_rename.calls, 2);

  // The third call made answers ENOSYS, which sets the flag in `files`.
  files.exclusive_rename.error = ENOSYS;
  EXPECT_EQ(error_of(files.rename_no_replace(folder.path / "a", folder.path / "b")), os_error(ENOSYS));
  // The fault is lifted, yet the answer is still ENOSYS: it now comes from the flag, and the count
  // stays at 3.
  files.exclusive_rename.error = 0;
  EXPECT_EQ(error_of(files.rename_no_replace(folder.path / "a", folder.path / "b")), os_error(ENOSYS));
  EXPECT_EQ(files.exclusive_rename.calls, 3);
  EXPECT_TRUE(fs::exists(folder.path / "a"));
}

TEST(PlacingErrors, NotOfferedIsToldApartFromFailed) {
  struct Case {
    std::error_code error;
    bool rename_not_offered;
    bool placing_not_offered;
  };
  // The rows cover both categories that carry errno numbers: os_error and, through
  // std::make_error_code, the generic one. The last row has a category of its own and must match
  // neither list, whatever its number.
  const Case cases[] = {
      {os_error(ENOSYS), true, true},
      {os_error(EINVAL), true, true},
      {std::make_error_code(std::errc::invalid_argument), true, true},
      {os_error(ENOTSUP), false, true},
      {os_error(EOPNOTSUPP), false, true},
      {os_error(EPERM), false, true},
      {os_error(EXDEV), false, true},
      {os_error(EMLINK), false, true},
      {os_error(EEXIST), false, false},
      {os_error(ENOSPC), false, false},
      {os_error(EACCES), false, false},
      {os_error(EIO), false, false},
      {make_error_code(FileErrc::too_many_temporary_files), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exclusive_rename_not_offered(c.error), c.rename_not_offered) << c.error.message();
    EXPECT_EQ(placing_not_offered(c.error), c.placing_not_offered) << c.error.message();
  }
}

TEST(FileCalls, ReportTheSystemsErrors) {
  Folder folder;
  auto& files = system_file_system();
  EXPECT_TRUE(files.sync_folder(folder.path));
  EXPECT_EQ(error_of(files.sync_folder(folder.path / "missing")), std::errc::no_such_file_or_directory);

  // Each write to /dev/full fails with ENOSPC, which gives a full disk without filling one.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  FileDescriptor held(full);
  const std::uint8_t byte[] = {1};
  EXPECT_EQ(error_of(files.write_all(held.get(), byte)), std::errc::no_space_on_device);

  write_text(folder.path / "a", "a");
  ASSERT_TRUE(files.link(folder.path / "a", folder.path / "b"));
  EXPECT_EQ(error_of(files.link(folder.path / "a", folder.path / "b")), std::errc::file_exists);
  // "b" is now a second name of the file "a", and exclusive creation must refuse it like any other
  // name in use.
  EXPECT_EQ(error_of(files.create_exclusive(folder.path / "b", FileSystem::Access::write_only, 0666)),
            std::errc::file_exists);
  ASSERT_TRUE(files.remove(folder.path / "b"));
  EXPECT_EQ(error_of(files.remove(folder.path / "b")), std::errc::no_such_file_or_directory);
}

// A folder's sync that its file system does not keep is done; any other failure is the call's.
TEST(FileCalls, AFolderSyncNotKeptIsDone) {
  Folder folder;
  // The second value says whether sync_folder should report success for that errno.
  const std::pair<int, bool> cases[] = {{EINVAL, true}, {ENOTSUP, true}, {EOPNOTSUPP, true}, {EIO, false}, {EROFS, false}};
  for (const auto& [number, done] : cases) {
    FaultyFiles files;
    files.folder_sync.error = number;
    auto synced = files.sync_folder(folder.path);
    EXPECT_EQ(synced.has_value(), done) << std::strerror(number);
    if (!done) {
      EXPECT_EQ(error_of(synced), std::error_code(number, std::system_category()));
    }
    // One call in each case: a refusal is neither tried again nor hidden by a second attempt.
    EXPECT_EQ(files.folder_sync.calls, 1);
  }
  // A file's sync is never let off so: the system answers EINVAL for a pipe's.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const FileDescriptor read_end(ends[0]), write_end(ends[1]);
  // Asked of the free function and of the method, since only sync_folder may turn EINVAL into
  // success.
  EXPECT_EQ(error_of(full_sync(write_end.get())), std::error_code(EINVAL, std::system_category()));
  EXPECT_EQ(error_of(system_file_system().full_sync(write_end.get())), std::error_code(EINVAL, std::system_category()));
}

// Each folder made has the folder that holds it synced, so that the new name outlasts a crash; one
// there already is left as it is, with no sync.
TEST(FileCalls, FoldersMadeAreSyncedInTheFolderThatHoldsThem) {
  // Notes each folder before passing the call on, so the list shows the order of the syncs and
  // includes any that fail.
  struct SyncsNoted : FaultyFiles {
    std::vector<fs::path> synced;
    FileResult sync_folder(const fs::path& folder) override {
      synced.push_back(folder);
      return FaultyFiles::sync_folder(folder);
    }
  };
  Folder folder;
  const fs::path& root = folder.path;
  SyncsNoted files;
  ASSERT_TRUE(files.make_folders(root / "a/b/c", 0700));
  // Making "a" syncs root, making "b" syncs root/a and making "c" syncs root/a/b: the outer name
  // is stable before the next one is made in it.
  EXPECT_EQ(files.synced, (std::vector<fs::path>{root, root / "a", root / "a/b"}));
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
  files.synced.clear();
  ASSERT_TRUE(files.make_folders(root / "x/y/", 0700));  // a trailing "/" names y all the same
  EXPECT_EQ(files.synced, (std::vector<fs::path>{root, root / "x"}));

  files.synced.clear();
  ASSERT_TRUE(files.make_folders(root / "a/b", 0700));
  write_text(root / "file", "x");
  // A file at the last piece gives EEXIST; a file in the middle of the path, as below, gives
  // ENOTDIR.
  EXPECT_EQ(error_of(files.make_folders(root / "file", 0700)), std::errc::file_exists);
  EXPECT_EQ(error_of(files.make_folders(root / "file/x", 0700)), std::errc::not_a_directory);
  files.make_folder_fault.error = EACCES;
  EXPECT_EQ(error_of(files.make_folders(root / "d", 0700)), std::errc::permission_denied);
  // Covers the four calls since the list was cleared: one found its folders there and three
  // failed, so none had a new name to sync.
  EXPECT_EQ(files.synced, std::vector<fs::path>{});
}

}  // namespace
}  // namespace tarnik::core::platform
