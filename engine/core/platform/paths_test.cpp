/*
 * Checks the path calls against a real temporary folder, comparing their answers with direct stat
 * calls and with what is left on disk. Each test plants its own set of entries, so tests do not
 * affect one another. Most checks are tables of cases run in a loop; in the making and removing
 * table the rows share one planted folder and build on earlier rows, so their order matters.
 */
#include "engine/core/platform/paths.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/text_files.hpp"

namespace tarnik::core::platform {
namespace {

namespace fs = std::filesystem;
using testing::Folder;
using testing::read_text;
using testing::write_text;

// A folder holding a file, an empty folder, a full folder, and links to the file and to nowhere.
struct Planted {
  // Must stay the first member: the paths below are initialised from it, and members are
  // initialised in the order they are declared.
  Folder root;
  fs::path file = root.path / "file";
  fs::path empty = root.path / "empty";
  fs::path full = root.path / "full";
  fs::path to_file = root.path / "to-file";
  fs::path dangling = root.path / "dangling";

  Planted() {
    write_text(file, "12345");
    fs::create_directory(empty);
    fs::create_directory(full);
    write_text(full / "inside", "x");
    fs::create_symlink(file, to_file);
    // The target is never created, so following this link gives ENOENT while looking at the link
    // itself succeeds.
    fs::create_symlink(root.path / "nowhere", dangling);
  }
};

// Turns success into an empty error code, so that one comparison serves both outcomes.
std::error_code error_of(const FileResult& result) { return result ? std::error_code() : result.error(); }

TEST(PathCalls, FactsFollowALinkOnlyWhenAsked) {
  Planted planted;
  struct Case {
    // A pointer to member lets a row name one of the planted paths without holding a copy of it.
    fs::path Planted::*path;
    Follow follow;
    std::optional<EntryKind> kind;  // none: ENOENT
  };
  const Case cases[] = {
      {&Planted::file, Follow::never, EntryKind::file},       {&Planted::empty, Follow::links, EntryKind::folder},
      {&Planted::to_file, Follow::never, EntryKind::link},    {&Planted::to_file, Follow::links, EntryKind::file},
      {&Planted::dangling, Follow::never, EntryKind::link},   {&Planted::dangling, Follow::links, std::nullopt},
  };
  for (const Case& c : cases) {
    const fs::path& path = planted.*c.path;
    auto facts = entry_facts(path, c.follow);
    if (!c.kind) {
      ASSERT_FALSE(facts) << path;
      EXPECT_EQ(facts.error(), std::errc::no_such_file_or_directory);
      continue;
    }
    ASSERT_TRUE(facts) << path;
    EXPECT_EQ(facts->kind, *c.kind) << path;
    struct stat info {};
    // Asks the system directly, with the same choice about following, so size and times are
    // compared with an independent answer. For the link unfollowed, the size is the length of the
    // path it holds, not the file's 5 bytes.
    ASSERT_EQ(c.follow == Follow::links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(facts->size, static_cast<std::uint64_t>(info.st_size)) << path;
    EXPECT_EQ(facts->modified_seconds, info.st_mtim.tv_sec) << path;
    EXPECT_EQ(facts->modified_nanoseconds, info.st_mtim.tv_nsec) << path;
  }
}

TEST(PathCalls, MakingAndRemovingAnswerTheSystemsErrors) {
  Planted planted;
  const fs::path& root = planted.root.path;
  struct Case {
    const char* what;
    std::function<FileResult()> call;
    std::optional<std::errc> error;  // none: success
  };
  // Rows run from top to bottom on one folder: the first makes "a/b/c", the second finds "a/b"
  // already there, and the third links to "a". The planted link and the empty folder are removed
  // only after the rows that need them.
  const Case cases[] = {
      {"a chain of folders", [&] { return make_folders(root / "a/b/c", 0700); }, {}},
      {"folders already there", [&] { return make_folders(root / "a/b", 0700); }, {}},
      {"folders through a link to a folder",
       [&] {
         // Made inside the call because "a" exists only once the first row has run. The new folder
         // "d" must then appear under the real "a/b", which is checked after the loop.
         fs::create_directory_symlink(root / "a", root / "to-a");
         return make_folders(root / "to-a/b/d", 0700);
       },
       {}},
      {"folders where a file is", [&] { return make_folders(planted.file, 0700); },
       std::errc::file_exists},
      {"folders under a file", [&] { return make_folders(planted.file / "x", 0700); },
       std::errc::not_a_directory},
      {"folders at no path", [&] { return make_folders("", 0700); }, std::errc::invalid_argument},
      {"one folder where one is", [&] { return make_folder(planted.empty, 0700); },
       std::errc::file_exists},
      {"one folder without its parent", [&] { return make_folder(root / "m/n", 0700); },
       std::errc::no_such_file_or_directory},
      {"remove a link itself", [&] { return remove_file_or_empty_folder(planted.to_file); }, {}},
      {"remove an empty folder", [&] { return remove_file_or_empty_folder(planted.empty); }, {}},
      {"remove a full folder", [&] { return remove_file_or_empty_folder(planted.full); },
       std::errc::directory_not_empty},
      {"remove what is missing", [&] { return remove_file_or_empty_folder(root / "missing"); },
       std::errc::no_such_file_or_directory},
      {"remove a full folder as an empty one", [&] { return remove_empty_folder(planted.full); },
       std::errc::directory_not_empty},
      {"remove a file as an empty folder", [&] { return remove_empty_folder(planted.file); },
       std::errc::not_a_directory},
  };
  for (const Case& c : cases) {
    const std::error_code error = error_of(c.call());
    if (c.error) EXPECT_EQ(error, *c.error) << c.what << ": " << error.message();
    else EXPECT_FALSE(error) << c.what << ": " << error.message();
  }
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(root / "a/b/d"));
  // Mode 0700 has no group or other bits for the umask to clear, so an ordinary umask such as 022
  // leaves it whole.
  EXPECT_EQ(fs::status(root / "a/b/c").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(read_text(planted.file), "12345");  // what a removed link pointed to stays
  // symlink_status looks at the name itself, so even a leftover link there would fail the check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted.empty)));
  EXPECT_TRUE(fs::exists(planted.full / "inside"));
}

// Opening alone must empty the file, as nothing is written through the descriptor.
TEST(PathCalls, CreatingForWritingEmptiesAFileAndRefusesALink) {
  Planted planted;
  auto emptied = create_for_writing_unfollowed(planted.file);
  ASSERT_TRUE(emptied);
  EXPECT_EQ(read_text(planted.file), "");
  // Filled again so that a truncation through the link to this file would show in the last read.
  write_text(planted.file, "12345");
  // Both kinds matter: following the first link would empty the planted file, and following the
  // dangling one would create "nowhere".
  for (const fs::path& link : {planted.to_file, planted.dangling}) {
    auto refused = create_for_writing_unfollowed(link);
    ASSERT_FALSE(refused) << link;
    EXPECT_EQ(refused.error(), std::errc::too_many_symbolic_link_levels) << link;
  }
  EXPECT_EQ(read_text(planted.file), "12345");
  EXPECT_FALSE(fs::exists(planted.root.path / "nowhere"));
}

}  // namespace
}  // namespace tarnik::core::platform
