#include "engine/core/platform/folder_tree.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <iterator>

#include "tests/support/text_files.hpp"

namespace tarnik::core::platform {
namespace {

namespace fs = std::filesystem;
using testing::Folder;
using testing::os_error;
using testing::read_text;
using testing::write_text;

TEST(FolderTree, FoldersAreMadeBelowTheBaseOnly) {
  Folder folder;
  const fs::path base = folder.path / "base";
  fs::create_directories(base / "there");
  write_text(base / "file", "x");
  struct Case {
    fs::path base;
    fs::path below;
    std::error_code error;  // none: made
  };
  const Case cases[] = {
      {base, "a/b/c", {}},
      {base, "a/b", {}},              // already there
      {base, "./there/./d", {}},      // "." pieces passed over
      {base, "", {}},                 // the base alone
      {base, "file", os_error(EEXIST)},
      {base, "file/d", os_error(ENOTDIR)},
      {base / "file", "", os_error(ENOTDIR)},
      {base / "file", "d", os_error(ENOTDIR)},
      {folder.path / "gone", "", os_error(ENOENT)},
      {folder.path / "gone", "d", os_error(ENOENT)},  // the base is never made
  };
  for (const auto& c : cases) {
    auto made = create_folders_under(c.base, c.below);
    if (!c.error) {
      EXPECT_TRUE(made) << c.below;
      EXPECT_TRUE(fs::is_directory(c.base / c.below)) << c.below;
    } else {
      ASSERT_FALSE(made) << c.base << " " << c.below;
      EXPECT_EQ(made.error(), c.error) << c.base << " " << c.below;
    }
  }
  EXPECT_FALSE(fs::exists(folder.path / "gone"));
}

// A copy takes links as links, reads nothing they point to and writes through none at its place.
TEST(FolderTree, CopiesKeepLinksAsLinks) {
  Folder folder;
  const fs::path outside = folder.path / "outside";
  fs::create_directories(outside);
  write_text(outside / "secret", "not to be copied");
  const fs::path from = folder.path / "from";
  fs::create_directories(from / "sub" / "deeper");
  write_text(from / "top.txt", "top");
  write_text(from / "sub" / "deeper" / "leaf.txt", "leaf");
  fs::create_directory_symlink(outside, from / "sub" / "to-outside");
  fs::create_symlink("nowhere", from / "dangling");
  ASSERT_EQ(::mkfifo((from / "pipe").c_str(), 0600), 0);  // read at once, as empty

  const fs::path to = folder.path / "to";
  ASSERT_TRUE(copy_keeping_links(from, to));
  EXPECT_EQ(read_text(to / "top.txt"), "top");
  EXPECT_EQ(read_text(to / "sub" / "deeper" / "leaf.txt"), "leaf");
  EXPECT_EQ(fs::read_symlink(to / "sub" / "to-outside"), outside);
  EXPECT_EQ(fs::read_symlink(to / "dangling"), "nowhere");
  EXPECT_EQ(read_text(to / "pipe"), "");

  // Again over the first copy: files are emptied and written again, links made again.
  write_text(from / "top.txt", "new");
  ASSERT_TRUE(copy_keeping_links(from, to));
  EXPECT_EQ(read_text(to / "top.txt"), "new");
  EXPECT_EQ(fs::read_symlink(to / "sub" / "to-outside"), outside);

  // A link at the destination's place is refused, for a file and for a folder.
  fs::create_symlink(outside / "secret", folder.path / "file-link");
  EXPECT_EQ(copy_keeping_links(from / "top.txt", folder.path / "file-link").error(), os_error(ELOOP));
  fs::create_directory_symlink(outside, folder.path / "folder-link");
  EXPECT_EQ(copy_keeping_links(from / "sub", folder.path / "folder-link").error(), os_error(ENOTDIR));
  EXPECT_EQ(copy_keeping_links(folder.path / "missing", folder.path / "x").error(), os_error(ENOENT));
  EXPECT_EQ(read_text(outside / "secret"), "not to be copied");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);  // nothing made there
}

}  // namespace
}  // namespace tarnik::core::platform
