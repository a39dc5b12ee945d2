/*
 * Runs the default file operations against real temporary folders and compares what they give with
 * expected text. The main test is a table: each case gets a freshly laid out tree, may alter it,
 * runs one operation, and then has paths checked for being gone or still there. The describe
 * overloads turn every kind of result into one string, so a single comparison serves all
 * operations. Two further tests look at folder modes and at file facts directly.
 */
#include "engine/device-link/default_file_operations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "tests/support/text_files.hpp"
#include "tests/support/run_task.hpp"

namespace tarnik::link {
namespace {

namespace fs = std::filesystem;
using test_support::run_task;

// Builds the expected text from strerror, so the cases do not depend on the system's wording of an
// error.
std::string os_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

// The temporary stream is closed at the end of the statement, so the content is written out before
// the next step looks at the file.
void write(const fs::path& path, std::string_view content = "abc") { std::ofstream(path) << content; }

// What an operation gave, in a line a reader can check by eye.
std::string describe(bool value) { return value ? "true" : "false"; }
// An InternalError shows its detail behind a fixed prefix; any other kind shows its own text and
// so cannot pass for one.
std::string describe(const LinkError& error) {
  if (auto internal = error.get<LinkError::InternalError>()) return "internal error: " + internal->detail;
  return error.text();
}
std::string describe(const Expected<void, LinkError>& result) { return result ? "ok" : describe(result.error()); }
// Entries by name, each "name:type:size" with "+" when it has a time; sorted, since the file system
// chooses the order.
std::string describe(const Expected<std::vector<FolderEntry>, LinkError>& listing) {
  if (!listing) return describe(listing.error());
  std::vector<std::string> lines;
  for (const auto& entry : *listing) {
    // Listing does not follow links, so a link is neither folder nor file and comes out as
    // "other".
    std::string type = entry.is_folder ? "folder" : entry.is_file ? "file" : "other";
    // A folder's size is left out because it depends on the file system.
    lines.push_back(entry.name + ":" + type + (entry.is_folder ? "" : ":" + std::to_string(entry.size)) +
                    (entry.modified ? "+" : ""));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : " ") + line;
  return "[" + out + "]";
}

// In every case's folder: a file "f" (3 bytes), a folder "d" holding "d/e/g" and "d/h", a link "to-d"
// to "d", a link "to-f" to "f", a link "dangling" to nothing, and, outside the case's folder, a folder
// "elsewhere" holding "kept" that the link "to-elsewhere" points to.
void lay_out(const fs::path& root) {
  fs::path at = root / "case";
  fs::create_directories(at / "d/e");
  write(at / "f");
  write(at / "d/e/g");
  write(at / "d/h");
  // A relative target is resolved from the folder holding the link, so "d" means the case's own
  // "d".
  fs::create_directory_symlink("d", at / "to-d");
  fs::create_symlink("f", at / "to-f");
  fs::create_symlink("nothing", at / "dangling");
  fs::create_directory(root / "elsewhere");
  write(root / "elsewhere/kept");
  fs::create_directory_symlink(root / "elsewhere", at / "to-elsewhere");
}

// One row of the table; trailing fields a row leaves out default to no path checks and no
// preparation.
struct Case {
  const char* name;
  std::function<std::string(const fs::path& at)> run;
  std::string want;
  std::vector<std::string> gone = {};       // paths under the case's folder that no longer exist
  std::vector<std::string> still = {};      // paths (from the root) that must still exist
  // Runs after the common layout and before the operation, for cases that need something extra in
  // the tree.
  std::function<void(const fs::path& at)> prepare = nullptr;
};

// Runs the task to its end and lets its result type choose the describe overload.
template <class T>
std::string await(Task<T> task) {
  return describe(run_task(std::move(task)));
}

// Covers each operation on plain items, links, missing paths and paths below a file. The link
// cases matter most: creating and querying go through a link, while removing and listing treat it
// as an entry of its own.
TEST(DefaultFileOperations, OnAFolderOfFilesFoldersAndLinks) {
  ::umask(022);
  // Error numbers are turned into text once here, as several cases expect the same failure.
  const std::string not_found = "internal error: " + os_text(ENOENT);
  const std::string not_a_folder = "internal error: " + os_text(ENOTDIR);
  const Case cases[] = {
      // create_folder
      {"create a chain", [](auto& at) { return await(default_create_folder(at / "n/o/p")); }, "ok"},
      {"create what exists", [](auto& at) { return await(default_create_folder(at / "d/e")); }, "ok"},
      {"create through a link to a folder", [](auto& at) { return await(default_create_folder(at / "to-d/q")); }, "ok"},
      {"create where a file is", [](auto& at) { return await(default_create_folder(at / "f")); },
       "internal error: " + os_text(EEXIST)},
      {"create under a file", [](auto& at) { return await(default_create_folder(at / "f/sub/x")); }, not_a_folder},
      // item_exists
      {"a file exists", [](auto& at) { return await(default_item_exists(at / "f")); }, "true"},
      {"a folder exists", [](auto& at) { return await(default_item_exists(at / "d")); }, "true"},
      {"a link to a folder exists", [](auto& at) { return await(default_item_exists(at / "to-d")); }, "true"},
      {"a dangling link does not", [](auto& at) { return await(default_item_exists(at / "dangling")); }, "false"},
      {"nothing under a file", [](auto& at) { return await(default_item_exists(at / "f/sub")); }, "false"},
      {"a missing path does not", [](auto& at) { return await(default_item_exists(at / "missing")); }, "false"},
      // is_folder
      {"a folder is one", [](auto& at) { return await(default_is_folder(at / "d")); }, "true"},
      {"a link to a folder is one", [](auto& at) { return await(default_is_folder(at / "to-d")); }, "true"},
      {"a file is not", [](auto& at) { return await(default_is_folder(at / "f")); }, "false"},
      {"a link to a file is not", [](auto& at) { return await(default_is_folder(at / "to-f")); }, "false"},
      {"a missing path is not", [](auto& at) { return await(default_is_folder(at / "missing")); }, "false"},
      // remove_item
      {"remove a folder with its tree", [](auto& at) { return await(default_remove_item(at / "d")); }, "ok",
       {"d"}},
      {"remove a file", [](auto& at) { return await(default_remove_item(at / "f")); }, "ok", {"f"}, {"case/to-f"}},
      {"remove a missing path", [](auto& at) { return await(default_remove_item(at / "missing")); }, not_found},
      {"remove a link to a folder elsewhere", [](auto& at) { return await(default_remove_item(at / "to-elsewhere")); },
       "ok", {"to-elsewhere"}, {"elsewhere/kept"}},
      {"remove a link to a folder", [](auto& at) { return await(default_remove_item(at / "to-d")); }, "ok",
       {"to-d"}, {"case/d/e/g", "case/d/h"}},
      {"remove a link to a file", [](auto& at) { return await(default_remove_item(at / "to-f")); }, "ok", {"to-f"},
       {"case/f"}},
      {"remove a dangling link", [](auto& at) { return await(default_remove_item(at / "dangling")); }, "ok",
       {"dangling"}},
      {"remove under a file", [](auto& at) { return await(default_remove_item(at / "f/sub")); }, not_a_folder},
      {"remove a tree holding a link to a folder elsewhere",
       [](auto& at) { return await(default_remove_item(at / "d")); }, "ok", {"d"}, {"elsewhere/kept"},
       [](auto& at) { fs::create_directory_symlink(at.parent_path() / "elsewhere", at / "d/e/out"); }},
      // list_folder
      {"list a folder", [](auto& at) { return await(default_list_folder(at / "d")); }, "[e:folder+ h:file:3+]"},
      {"list an empty folder", [](auto& at) { return await(default_list_folder(at / "d/e/empty")); }, "[]",
       {}, {}, [](auto& at) { fs::create_directory(at / "d/e/empty"); }},
      {"list links as themselves", [](auto& at) { return await(default_list_folder(at / "links")); },
       "[dangling:other:7+ to-d:other:4+]", {}, {},
       [](auto& at) {
         // A link's size is the length of its target text, which gives the expected 7 for
         // "nothing" and 4 for "../d".
         fs::create_directory(at / "links");
         fs::create_symlink("nothing", at / "links/dangling");
         fs::create_directory_symlink("../d", at / "links/to-d");
       }},
      {"list through a link to a folder", [](auto& at) { return await(default_list_folder(at / "to-d")); },
       "[e:folder+ h:file:3+]"},
      {"list a file", [](auto& at) { return await(default_list_folder(at / "f")); }, not_a_folder},
      {"list a missing folder", [](auto& at) { return await(default_list_folder(at / "missing")); }, not_found},
      {"names that are not UTF-8", [](auto& at) { return await(default_list_folder(at / "names")); },
       "[a\xEF\xBF\xBD" "b:file:1+ \xEF\xBF\xBDx:file:1+]", {}, {},
       [](auto& at) {
         fs::create_directory(at / "names");
         // The literal is split because a hex escape takes every hex digit that follows, and "b"
         // is one. The byte 0xFF becomes one replacement character, three bytes long in the
         // expected text.
         write(at / "names/a\xFF" "b", "1");
         write(at / "names/\x80x", "2");  // a continuation byte with nothing before it
       }},
      {"an entry that vanishes before its facts are read",
       [](auto& at) {
         // Deletes "h" after its name has been read but before its facts are, so the entry must
         // still be listed, with no type, size 0 and no time.
         auto vanish = [at](const std::string& name) {
           if (name == "h") fs::remove(at / "d/h");
         };
         return await(default_list_folder(at / "d", vanish));
       },
       "[e:folder+ h:other:0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so what one case removes or adds cannot affect the next.
    core::platform::testing::Folder folder;
    lay_out(folder.path);
    fs::path at = folder.path / "case";
    // Must follow lay_out, because some preparations put entries into folders it creates.
    if (c.prepare) c.prepare(at);
    EXPECT_EQ(c.run(at), c.want);
    // symlink_status looks at the link itself. With plain exists(path), a link left dangling would
    // count as gone: after "f" is removed, "case/to-f" points to nothing yet must still be there.
    for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(at / path))) << path;
    for (const auto& path : c.still) EXPECT_TRUE(fs::exists(fs::symlink_status(folder.path / path))) << path;
  }
}

// With mask 027, mode 0777 becomes 0750, and both the folder asked for and the one created above
// it must have it.
TEST(DefaultFileOperations, NewFoldersTakeTheModeLessTheMask) {
  core::platform::testing::Folder folder;
  // The mask belongs to the whole process, so the old one is put back before any assertion can
  // leave the test early.
  mode_t old = ::umask(027);
  auto created = run_task(default_create_folder(folder.path / "a/b"));
  ::umask(old);
  ASSERT_TRUE(created);
  for (const char* path : {"a", "a/b"}) {
    struct stat facts;
    ASSERT_EQ(::stat((folder.path / path).c_str(), &facts), 0);
    // 07777 keeps the permission and special bits and drops the file type that st_mode also holds.
    EXPECT_EQ(facts.st_mode & 07777, 0750u) << path;
  }
}

// Reads facts through a link and expects those of its target, then checks the error kind for a
// missing path.
TEST(DefaultFileOperations, FactsFollowLinksAndCarryTheTime) {
  core::platform::testing::Folder folder;
  // Five bytes tell the target apart from the link, whose own size would be 1, the length of "f".
  write(folder.path / "f", "12345");
  fs::create_symlink("f", folder.path / "to-f");
  auto facts = file_metadata(folder.path / "to-f");
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->is_file);
  EXPECT_EQ(facts->size, 5u);
  struct stat own;
  // The expected time is read from the file itself, so the nanoseconds must match exactly.
  ASSERT_EQ(::stat((folder.path / "f").c_str(), &own), 0);
  EXPECT_EQ(facts->modified, (FileTime{own.st_mtim.tv_sec, static_cast<std::uint32_t>(own.st_mtim.tv_nsec)}));
  auto missing = file_metadata(folder.path / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), core::IoError::Kind::NotFound);
}

}  // namespace
}  // namespace tarnik::link
