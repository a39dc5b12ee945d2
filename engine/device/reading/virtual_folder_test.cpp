#include "engine/device/reading/virtual_folder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnik::device {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const VirtualFolder::Files* files) {
  std::vector<std::string> out;
  if (files != nullptr)
    for (const auto& [name, counter] : *files) out.push_back(name + "=" + std::to_string(counter->load()));
  return out;
}

TEST(VirtualFolder, FilesFoldersAndVirtualPaths) {
  VirtualFolder folder;
  folder.add_file("/run/u/Snapshot/0a/b", new_byte_counter(3));
  folder.add_file("/run/u/Snapshot/0a/a", new_byte_counter(1));
  folder.add_file("/run/u/Snapshot/ff/z", new_byte_counter(7));
  folder.add_file("/run/u/Snapshot/0a/a", new_byte_counter(2));  // replaces
  folder.add_file("/", new_byte_counter(9));                      // no parent: never a file

  EXPECT_EQ(names(folder.files_in("/run/u/Snapshot/0a")), (std::vector<std::string>{"a=2", "b=3"}));
  struct Case {
    const char* path;
    bool file;
    bool virtual_path;
  };
  for (const Case& c : {Case{"/run/u/Snapshot/0a/a", true, true}, Case{"/run/u/Snapshot/0a", false, true},
                        Case{"/run", false, true}, Case{"/run/u/Snap", false, false},
                        Case{"/run/u/Snapshot/0a/a/deeper", false, false}, Case{"/run/u/Snapshot/0", false, false}}) {
    EXPECT_EQ(folder.is_file(c.path), c.file) << c.path;
    EXPECT_EQ(folder.is_virtual(c.path), c.virtual_path) << c.path;
  }
  EXPECT_EQ(folder.first_subfolders("/run/u"), std::vector<std::string>{"Snapshot"});
  EXPECT_EQ(folder.first_subfolders("/run/u/Snapshot"), (std::vector<std::string>{"0a", "ff"}));
  EXPECT_TRUE(folder.first_subfolders("/run/u/Snapshot/0a").empty());

  // Removing the last file of a folder forgets the folder; removing a folder takes all below it.
  EXPECT_EQ(folder.take("/run/u/Snapshot/ff/z")->load(), 7U);
  EXPECT_FALSE(folder.is_virtual("/run/u/Snapshot/ff"));
  folder.remove_subtree("/run/u");
  EXPECT_TRUE(folder.empty());
}

TEST(VirtualFolder, RekeyMovesOrCopiesWholeTrees) {
  VirtualFolder folder;
  ByteCounter growing = new_byte_counter(5);
  folder.add_file("/r/Snapshot/0a/x", growing);
  folder.add_file("/r/Snapshot/0a/deep/y", new_byte_counter(1));
  folder.add_file("/r/Snapshotted/z", new_byte_counter(1));  // a sibling whose name only starts alike

  EXPECT_EQ(folder.rekey("/r/Snapshot", "/r/copy", true), 2U);
  growing->store(9);
  EXPECT_EQ(folder.lookup("/r/copy/0a/x")->load(), 5U);  // the copy holds the size at copying
  EXPECT_EQ(folder.lookup("/r/Snapshot/0a/x")->load(), 9U);

  // A move into a folder below the source is taken whole, once.
  EXPECT_EQ(folder.rekey("/r/Snapshot", "/r/Snapshot/inner", false), 2U);
  EXPECT_EQ(folder.lookup("/r/Snapshot/inner/0a/x"), growing);
  EXPECT_EQ(folder.lookup("/r/Snapshot/inner/0a/deep/y")->load(), 1U);
  EXPECT_FALSE(folder.is_file("/r/Snapshot/0a/x"));
  EXPECT_TRUE(folder.is_file("/r/Snapshotted/z"));
  EXPECT_EQ(folder.folder_count(), 5U);
}

TEST(VirtualFolder, NamesAreTextWithInvalidBytesReplaced) {
  VirtualFolder folder;
  folder.add_file(fs::path("/r") / std::string("bad\xff"), new_byte_counter(1));
  EXPECT_EQ(names(folder.files_in("/r")), std::vector<std::string>{"bad\xEF\xBF\xBD=1"});
  EXPECT_TRUE(is_at_or_below("/r/a/b", "/r/a"));
  EXPECT_FALSE(is_at_or_below("/r/ab", "/r/a"));
}

}  // namespace
}  // namespace tarnik::device
