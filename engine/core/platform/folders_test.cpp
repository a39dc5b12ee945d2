/*
 * Exercises the folder calls on real trees with files, folders, a pipe and links that lead
 * outside. Most tests build a PlantedTree, act on it through a path or an open descriptor, then
 * check both what became of the entries and, where something could have been written through a
 * link, that the targets are unchanged. Refusals are checked by their exact errno value, since
 * callers tell cases apart by it. Each test plants its own tree, so none depends on another's
 * order.
 */
#include "engine/core/platform/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "engine/core/platform/paths.hpp"
#include "tests/support/text_files.hpp"
#include "tests/support/immutable.hpp"

namespace tarnik::core::platform {
namespace {

namespace fs = std::filesystem;
using testing::Folder;
using testing::os_error;
using testing::read_text;
using testing::write_text;

// A folder with something of every kind inside, links at two depths pointing out of it, and,
// beside it, the file and the folder those links point to.
struct PlantedTree {
  // Has to stay the first member: the paths below are initialised from root.path, and members are
  // initialised in declaration order.
  Folder root;
  fs::path tree = root.path / "tree";
  fs::path outside_file = root.path / "outside.txt";
  fs::path outside_folder = root.path / "outside";

  PlantedTree() {
    fs::create_directories(outside_folder / "inner");
    write_text(outside_file, "keep me");
    write_text(outside_folder / "inner" / "deep.txt", "keep me too");
    fs::create_directories(tree / "a" / "b");
    write_text(tree / "top.txt", "x");
    write_text(tree / "a" / "b" / "leaf.txt", "x");
    fs::create_symlink(outside_file, tree / "to-file");
    fs::create_symlink(outside_folder, tree / "to-folder");
    fs::create_symlink(outside_folder, tree / "a" / "b" / "to-folder");
    fs::create_symlink(outside_folder / "inner", tree / "a" / "to-inner");
    // The target is never created, so a call that wrote through this link would make "nowhere"
    // appear.
    fs::create_symlink(root.path / "nowhere", tree / "dangling");
    EXPECT_EQ(::mkfifo((tree / "a" / "pipe").c_str(), 0600), 0);
  }

  // Comparing contents catches a target that was emptied or overwritten as well as one that was
  // removed.
  void expect_outside_untouched() const {
    EXPECT_EQ(read_text(outside_file), "keep me");
    EXPECT_EQ(read_text(outside_folder / "inner" / "deep.txt"), "keep me too");
  }
};

TEST(RemoveTree, RemovesLinksThemselvesAndNothingTheyPointTo) {
  PlantedTree planted;
  ASSERT_TRUE(remove_tree(planted.tree));
  // symlink_status looks at the entry itself; plain exists would follow a link and call a dangling
  // one gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted.tree)));
  planted.expect_outside_untouched();

  // A link given as the tree itself is removed as a link; a trailing slash names the folder.
  fs::create_symlink(planted.outside_folder, planted.root.path / "link");
  ASSERT_TRUE(remove_tree(planted.root.path / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted.root.path / "link")));
  planted.expect_outside_untouched();

  fs::create_directories(planted.root.path / "slash" / "x");
  // Appending "" leaves a trailing slash, the form in which the path has no filename of its own.
  ASSERT_TRUE(remove_tree(planted.root.path / "slash" / ""));
  EXPECT_FALSE(fs::exists(planted.root.path / "slash"));
}

TEST(RemoveTree, RelativeToAnOpenFolder) {
  PlantedTree planted;
  FileDescriptor root(::open(planted.root.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  ASSERT_TRUE(remove_tree(root.get(), "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted.tree)));
  planted.expect_outside_untouched();
  // The first unlink already reports ENOENT, so a second removal is an error at the top, unlike an
  // entry that vanishes inside a tree.
  EXPECT_EQ(remove_tree(root.get(), "tree").error(), std::errc::no_such_file_or_directory);
}

TEST(RemoveTree, RefusesWhatIsNotOnePlainName) {
  Folder folder;
  fs::create_directories(folder.path / "a" / "b");
  FileDescriptor open_folder(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The explicit length 2 keeps the NUL in the last name. Cut at the NUL it would be "a", which
  // exists here and would be removed.
  for (std::string_view name : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                std::string_view("a/b"), std::string_view("/a"), std::string_view("a\0", 2)})
    EXPECT_EQ(remove_tree(open_folder.get(), name).error(), os_error(EINVAL)) << name;
  // "/" is refused for having no filename; the other two get as far as their last piece, ".." or
  // ".", which is not a plain name.
  for (const fs::path& path : {fs::path("/"), folder.path / "a" / "..", folder.path / "a" / "."})
    EXPECT_EQ(remove_tree(path).error(), os_error(EINVAL)) << path;
  EXPECT_TRUE(fs::exists(folder.path / "a" / "b"));
  EXPECT_EQ(remove_tree(folder.path / "missing").error(), std::errc::no_such_file_or_directory);
  // Here the parent is what is missing, so the error comes from opening it rather than from the
  // unlink.
  EXPECT_EQ(remove_tree(folder.path / "missing" / "x").error(), std::errc::no_such_file_or_directory);
}

// An entry that cannot be removed fails the removal, but everything else still goes.
TEST(RemoveTree, GoesOnPastAnEntryItCannotRemove) {
  PlantedTree planted;
  auto stuck = test_support::Immutable::set(planted.tree / "a" / "b" / "leaf.txt");
  if (!stuck) GTEST_SKIP() << "this file system or process cannot make a file immutable";
  auto removed = remove_tree(planted.tree);
  ASSERT_FALSE(removed);
  // Unlinking the immutable file gives EPERM, and trying it as a folder then gives ENOTDIR. The
  // first refusal is the one reported, and it passes up through "b", "a" and "tree" unchanged.
  EXPECT_EQ(removed.error(), os_error(EPERM));
  EXPECT_TRUE(fs::exists(planted.tree / "a" / "b" / "leaf.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted.tree / "top.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted.tree / "to-folder")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted.tree / "a" / "pipe")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted.tree / "a" / "b" / "to-folder")));
  planted.expect_outside_untouched();
  // With the file released, a second call finishes the partly emptied tree.
  stuck.reset();
  ASSERT_TRUE(remove_tree(planted.tree));
}

FileDescriptor opened(const fs::path& path) { return open_folder(path).value(); }

TEST(FolderCalls, FoldersAreReachedPieceByPieceWithoutLinks) {
  PlantedTree planted;
  // Linux itself answers ENOTDIR for both of these; the link is told apart by a second look, the
  // regular file is not.
  EXPECT_EQ(open_folder(planted.tree / "to-folder").error(), os_error(ELOOP));
  EXPECT_EQ(open_folder(planted.tree / "top.txt").error(), os_error(ENOTDIR));
  FileDescriptor tree = opened(planted.tree);
  EXPECT_EQ(open_folder_at(tree.get(), "to-folder").error(), os_error(ELOOP));

  auto place = reach(tree.get(), "a/b/leaf.txt");
  ASSERT_TRUE(place);
  EXPECT_EQ(place->name, "leaf.txt");
  EXPECT_EQ(entry_kind(place->folder.get(), place->name).value(), EntryKind::file);
  auto here = reach(tree.get(), "top.txt");
  ASSERT_TRUE(here);
  // With a single piece the folder reached is the starting one, so its other entries, such as "a",
  // are found there.
  EXPECT_EQ(entry_kind(here->folder.get(), "a").value(), EntryKind::folder);
  // A link on the way is refused; the last piece is not looked at.
  EXPECT_EQ(reach(tree.get(), "to-folder/inner/deep.txt").error(), os_error(ELOOP));
  EXPECT_EQ(reach(tree.get(), "a/to-inner/deep.txt").error(), os_error(ELOOP));
  EXPECT_TRUE(reach(tree.get(), "a/b/to-folder"));
  // Each has one piece that is not plain, wherever it stands: "a//b" opens "a" and then meets an
  // empty piece, while "a/" fails on its last piece before any folder is opened.
  for (std::string_view bad : {"", "/a", "a/", "a//b", "a/../top.txt", "./top.txt"})
    EXPECT_EQ(reach(tree.get(), bad).error(), os_error(EINVAL)) << bad;
}

TEST(FolderCalls, EntriesAreTheirOwnKind) {
  PlantedTree planted;
  // The temporary descriptor lives until the end of this statement, long enough for the listing.
  auto entries = list_folder(opened(planted.tree).get());
  ASSERT_TRUE(entries);
  // A map makes the comparison independent of the system's listing order, while an extra or
  // missing name still fails it.
  std::map<std::string, EntryKind> kinds;
  for (const auto& entry : *entries) kinds[entry.name] = entry.kind;
  const std::map<std::string, EntryKind> expected = {{"top.txt", EntryKind::file},    {"a", EntryKind::folder},
                                                     {"to-file", EntryKind::link},    {"to-folder", EntryKind::link},
                                                     {"dangling", EntryKind::link}};
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(entry_kind(opened(planted.tree / "a").get(), "pipe").value(), EntryKind::other);
}

// Creating, renaming and removing act on a link itself and on nothing it points to.
TEST(FolderCalls, LinksAreNeverWrittenThrough) {
  PlantedTree planted;
  FileDescriptor tree = opened(planted.tree);
  // O_EXCL makes an existing link count as a taken name even when it dangles; otherwise creating
  // "dangling" could create its target.
  for (const char* link : {"to-file", "dangling"})
    EXPECT_EQ(create_exclusive_at(tree.get(), link, 0600).error(), os_error(EEXIST)) << link;
  EXPECT_FALSE(fs::exists(planted.root.path / "nowhere"));
  auto created = create_exclusive_at(tree.get(), "new", 0600);
  ASSERT_TRUE(created);
  const std::uint8_t bytes[] = {'o', 'k'};
  ASSERT_TRUE(write_all(created->get(), bytes));
  EXPECT_EQ(read_text(planted.tree / "new"), "ok");

  ASSERT_TRUE(rename_at(tree.get(), "to-file", tree.get(), "moved"));
  EXPECT_TRUE(fs::is_symlink(planted.tree / "moved"));
  ASSERT_TRUE(rename_at(tree.get(), "new", tree.get(), "moved"));  // replaces the link, not its file
  EXPECT_FALSE(fs::is_symlink(planted.tree / "moved"));
  ASSERT_TRUE(remove_at(tree.get(), "to-folder"));
  // A plain unlink refuses a folder, so "a" and its contents stay.
  EXPECT_EQ(remove_at(tree.get(), "a").error(), os_error(EISDIR));
  planted.expect_outside_untouched();
}

TEST(FolderCalls, TimesAreSetOnFilesAndFoldersOnly) {
  PlantedTree planted;
  // The odd 5 ns shows that the part below a second survives the conversion; the file system has
  // to store nanoseconds for this to pass.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'000) + std::chrono::nanoseconds(5));
  // lstat reads an entry's own times, so a link would not be confused with its target.
  auto modified = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return std::pair(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  };
  const auto outside_before = modified(planted.outside_file);
  FileDescriptor tree = opened(planted.tree);
  FileDescriptor a = opened(planted.tree / "a");
  EXPECT_EQ(set_times_at(tree.get(), "top.txt", when).value(), true);
  EXPECT_EQ(set_times_at(tree.get(), "a", when).value(), true);
  EXPECT_EQ(set_times_at(tree.get(), "to-file", when).value(), false);
  EXPECT_EQ(set_times_at(a.get(), "pipe", when).value(), false);  // never waits for a writer
  // A missing name is an error, whereas an entry of the wrong kind is a plain false.
  EXPECT_EQ(set_times_at(tree.get(), "missing", when).error(), os_error(ENOENT));
  EXPECT_EQ(modified(planted.tree / "top.txt"), std::pair(time_t{1'000'000'000}, 5L));
  // Nothing is added to or removed from "a" after its times are set, which would have moved its
  // modification time again.
  EXPECT_EQ(modified(planted.tree / "a"), std::pair(time_t{1'000'000'000}, 5L));
  EXPECT_EQ(modified(planted.outside_file), outside_before);
}

}  // namespace
}  // namespace tarnik::core::platform

namespace tarnik::core::platform {
namespace {

TEST(FolderCalls, APathIsItsOwnKind) {
  PlantedTree planted;
  const std::pair<fs::path, EntryKind> cases[] = {
      {planted.tree, EntryKind::folder},
      {planted.tree / "top.txt", EntryKind::file},
      {planted.tree / "to-folder", EntryKind::link},
      {planted.tree / "dangling", EntryKind::link},
      {planted.tree / "a" / "pipe", EntryKind::other},
      {planted.tree / "to-folder" / "inner", EntryKind::folder},  // links before the last piece are followed
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(entry_facts(path, Follow::never).value().kind, kind) << path;
  EXPECT_EQ(entry_facts(planted.tree / "missing", Follow::never).error(), os_error(ENOENT));
  // A regular file in the middle of a path gives ENOTDIR, not ENOENT, so the two failures stay
  // distinct.
  EXPECT_EQ(entry_facts(planted.tree / "top.txt" / "x", Follow::never).error(), os_error(ENOTDIR));
}

}  // namespace
}  // namespace tarnik::core::platform
