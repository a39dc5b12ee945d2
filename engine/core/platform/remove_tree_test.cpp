/*
 * Runs tree removal on real temporary folders and checks both that the named entry is gone and
 * that whatever its links point to survives. Each case builds its entry as "t" in one folder, with
 * a second folder beside it as the target of links.
 */
#include "engine/core/platform/remove_tree.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "tests/support/temp_folder.hpp"

namespace tarnik::core::platform {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(RemoveTree, RemovesWhatItNamesAndNeverFollowsALink) {
  struct Case {
    const char* name;
    // Receives the folder to build in and the one that must stay untouched.
    std::function<void(const fs::path& at, const fs::path& outside)> make;
    std::string remove;  // relative to the case's folder
  };
  const Case cases[] = {
      {"a tree with links inside",
       [](const fs::path& at, const fs::path& outside) {
         // Links sit at several depths, to a folder, a file and nowhere, so following one at any
         // level would show as a loss outside.
         fs::create_directories(at / "t/a/b/c");
         write(at / "t/a/b/c/f");
         write(at / "t/top");
         fs::create_directory_symlink(outside, at / "t/a/to-outside");
         fs::create_symlink(outside / "kept", at / "t/a/b/to-file");
         fs::create_symlink(at / "nowhere", at / "t/dangling");
       },
       "t"},
      {"a link to a folder", [](const fs::path& at, const fs::path& outside) { fs::create_directory_symlink(outside, at / "t"); },
       "t"},
      {"a file", [](const fs::path& at, const fs::path&) { write(at / "t"); }, "t"},
      {"an empty folder named with a slash", [](const fs::path& at, const fs::path&) { fs::create_directory(at / "t"); },
       "t/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, as they all use the name "t".
    test_support::TempFolder folder;
    fs::path outside = folder.path / "outside", at = folder.path / "case";
    fs::create_directories(outside / "inner");
    write(outside / "kept");
    fs::create_directory(at);
    c.make(at, outside);
    auto removed = remove_tree(at / c.remove);
    EXPECT_TRUE(removed) << removed.error().message();
    // Looks at the name itself: plain exists would also report a leftover dangling link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at / "t")));
    EXPECT_TRUE(fs::is_empty(at));
    EXPECT_TRUE(fs::exists(outside / "kept"));
    EXPECT_TRUE(fs::exists(outside / "inner"));
  }
}

// The first path fails at the lookup of its last piece, the second already at opening its parent;
// both must answer ENOENT.
TEST(RemoveTree, NothingThereIsNotFound) {
  test_support::TempFolder folder;
  auto missing = remove_tree(folder.path / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  auto no_parent = remove_tree(folder.path / "missing/child");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace tarnik::core::platform
