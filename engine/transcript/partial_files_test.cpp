/*
 * Checks which names count as partial files, and that listing and removal handle real leftovers, a
 * folder with such a name, a missing folder and a path that is no folder. The leftovers come from
 * the no-clobber writer itself, run with faults set, so the names it makes and the names
 * recognised are tested against each other.
 */
#include "engine/transcript/partial_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/faulty_files.hpp"
#include "engine/transcript/no_clobber.hpp"
#include "tests/support/files.hpp"

namespace tarnik::transcript {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(PartialFiles, Names) {
  const std::pair<std::string, bool> cases[] = {
      {".tarnik-import-AbC123.part", true},
      {".tarnik-import-.part", true},  // the prefix directly followed by the suffix, 20 bytes
      {".tarnik-import-a", false},
      {".tarnik-import-", false},
      {".TARNIK-IMPORT-AbC123.PART", false},
      {".tarnik-import-AbC123.part.txt", false},
      {"tarnik-import-AbC123.part", false},
      {"x.tarnik-import-AbC123.part", false},
      {".tarnik-import-\xff\xfe.part", true},  // not UTF-8 in the middle
      {"Mum.txt", false},
  };
  for (const auto& [name, partial] : cases) EXPECT_EQ(is_partial_file_name(name), partial) << name;
}

// The writer's own leftovers are found: its temporary files stay when it can neither place nor
// remove them.
TEST(PartialFiles, FindsWhatTheWriterLeavesAndRemovesThem) {
  TempDir dir;
  core::platform::testing::FaultyFiles files;
  // Both faults are needed: the failed sync makes the write fail, and the failed remove keeps the
  // writer from clearing up its temporary files.
  files.sync.error = EIO;
  files.remove_fault.error = EPERM;
  const std::uint8_t bytes[] = {'h', 'i'};
  ASSERT_FALSE(write_no_clobber(dir.path, {FileToWrite{"Mum.txt", bytes}, FileToWrite{"Mum transcript.pdf", bytes},
                                           FileToWrite{"Mum manifest.json", bytes}},
                                files));
  test_support::write_file(dir.path / "Mum.txt", test_support::Bytes{'k'});
  // A folder whose name fits the pattern is listed like a file, and its content makes sure a plain
  // remove can't delete it.
  fs::create_directories(dir.path / ".tarnik-import-Folder.part" / "inside");

  auto listed = list_partial_files(dir.path);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& path : *listed) {
    EXPECT_EQ(path.parent_path(), dir.path);
    names.push_back(path.filename());
  }
  // The three temporary files, all made before the first was written, and the folder.
  ASSERT_EQ(names.size(), 4u);
  // The order of a folder's listing is not fixed, so the entry is searched for and taken out
  // before the lengths of the others are checked.
  auto folder = std::find(names.begin(), names.end(), ".tarnik-import-Folder.part");
  ASSERT_NE(folder, names.end());
  names.erase(folder);
  for (const std::string& written : names)
    EXPECT_EQ(written.size(), temporary_name_prefix.size() + temporary_name_random_chars + temporary_name_suffix.size());

  // The files go; the folder cannot go as a file would.
  EXPECT_EQ(remove_partial_files(core::platform::system_file_system(), dir.path), (PartialFilesRemoval{.found = true, .all_gone = false}));
  // One entry left shows that the failure on the folder did not stop the three files from being
  // deleted.
  EXPECT_EQ(list_partial_files(dir.path)->size(), 1u);
  EXPECT_TRUE(fs::exists(dir.path / "Mum.txt"));
  fs::remove_all(dir.path / ".tarnik-import-Folder.part");
  // With the folder gone nothing is found, and all_gone is true because nothing remains.
  EXPECT_EQ(remove_partial_files(core::platform::system_file_system(), dir.path), (PartialFilesRemoval{.found = false, .all_gone = true}));
}

TEST(PartialFiles, FoldersThatAreMissingOrCannotBeListed) {
  TempDir dir;
  auto missing = list_partial_files(dir.path / "nowhere");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_EQ(remove_partial_files(core::platform::system_file_system(), dir.path / "nowhere"), (PartialFilesRemoval{.found = false, .all_gone = true}));

  test_support::write_file(dir.path / "a-file", test_support::Bytes{'x'});
  // Only a missing folder counts as empty; opening a file as a folder is an error, which removal
  // reports with all_gone false.
  EXPECT_FALSE(list_partial_files(dir.path / "a-file"));
  EXPECT_EQ(remove_partial_files(core::platform::system_file_system(), dir.path / "a-file"), (PartialFilesRemoval{}));
}

}  // namespace
}  // namespace tarnik::transcript
