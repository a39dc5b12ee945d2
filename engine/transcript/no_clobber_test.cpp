/*
 * Runs write_no_clobber in fresh temporary folders and judges it by what the folder holds
 * afterwards. Export supplies the names and bytes, and expect_placed() checks a complete set;
 * after a failure the folder must hold nothing, or just the file that was already there.
 * FaultyFiles makes chosen system calls fail, which also steers the placing onto its fallback
 * routes, and StoppingFiles raises the stop flag at a chosen call. No call here passes a
 * PlacingRecord, so the clean-up seen is the call's own.
 */
#include "engine/transcript/no_clobber.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "tests/support/faulty_files.hpp"
#include "tests/support/files.hpp"
#include "engine/transcript/output_names.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

using core::platform::testing::FaultyFiles;
using test_support::read_file;
using test_support::TempDir;
namespace fs = std::filesystem;

// Three small files to write, named as an export of "Mum" into `folder` would name them.
struct Export {
  // The names are fixed here, so a file that a test creates under one of them afterwards is a
  // collision that picking could not avoid.
  explicit Export(const fs::path& folder) {
    auto picked = pick_output_names(folder, "Mum");
    EXPECT_TRUE(picked);
    if (picked) names = *picked;
  }
  // The spans point into this object's vectors: the Export must outlive their use, and a vector
  // must not be reassigned after this call. The digest is left empty, so write_no_clobber computes
  // it.
  std::array<FileToWrite, 3> files() const {
    return {FileToWrite{names[0], text}, FileToWrite{names[1], pdf}, FileToWrite{names[2], manifest}};
  }

  std::array<std::string, 3> names;
  std::vector<std::uint8_t> text{'H', 'i', '\n'};
  // The zero and 0xFF bytes would show up a writer that treated the content as text.
  std::vector<std::uint8_t> pdf{'%', 'P', 'D', 'F', 0, 0xFF};
  std::vector<std::uint8_t> manifest{'{', '}', '\n'};
};

// lstat reports on the entry itself rather than a link's target, and the mask keeps the setuid,
// setgid and sticky bits, so a stray one fails the comparison with 0600.
unsigned permission_bits(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The folder holds the three files of `e` with their bytes, private to the owner, and nothing else.
void expect_placed(const fs::path& folder, const Export& e, const PlacedFiles& placed) {
  const std::vector<std::uint8_t>* bytes[] = {&e.text, &e.pdf, &e.manifest};
  const auto& paths = placed.paths;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(paths[i], folder / e.names[i]);
    // The recorded identity was taken from the temporary file before placing. Renaming and linking
    // both keep the file, so the final name must lead to the same one.
    EXPECT_EQ(core::platform::file_identity(paths[i]), placed.identities[i]) << e.names[i];
    EXPECT_EQ(read_file(paths[i]), *bytes[i]) << e.names[i];
    // Holds on the placeholder route too: the placeholder is created with 0666, but the rename
    // puts the 0600 temporary file in its place.
    EXPECT_EQ(permission_bits(paths[i]), 0600u) << e.names[i];
  }
  // Compares the whole listing, so a leftover temporary name fails, such as the second name that
  // the link route has to remove.
  EXPECT_EQ(test_support::entry_names(folder), (std::set<std::string>{e.names.begin(), e.names.end()}));
}

TEST(WriteNoClobber, EveryRoutePlacesAllThreeFiles) {
  struct Case {
    const char* route;
    // An error of 0 injects no fault; another value makes each call of that kind fail, and so
    // decides which route place() falls back to.
    int exclusive_rename_error;
    int link_error;
    int exclusive_renames, links, placeholder_renames;
  };
  // place() runs once per file, so a way that is tried for each file counts 3. With EINVAL and
  // then EPERM every file goes through all three ways: 3, 3, 3. ENOSYS is expected to reach the
  // exclusive rename once, the later files going straight to the link.
  const Case cases[] = {
      {"exclusive rename", 0, 0, 3, 0, 0},
      {"no exclusive rename on this system: asked once", ENOSYS, 0, 1, 3, 0},
      {"no exclusive rename on this file system", EINVAL, 0, 3, 3, 0},
      {"exclusive rename not supported: no link tried", ENOTSUP, 0, 3, 0, 3},
      {"exclusive rename not permitted", EPERM, 0, 3, 0, 3},
      {"no link either", EINVAL, EPERM, 3, 3, 3},
      {"links not supported", ENOSYS, EOPNOTSUPP, 1, 3, 3},
      {"too many links", EINVAL, EMLINK, 3, 3, 3},
      {"link across devices", EINVAL, EXDEV, 3, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    TempDir dir;
    Export e(dir.path);
    // A new object for each case, so the call counts start from zero.
    FaultyFiles files;
    files.exclusive_rename.error = c.exclusive_rename_error;
    files.link_fault.error = c.link_error;
    auto written = write_no_clobber(dir.path, e.files(), files);
    ASSERT_TRUE(written) << written.error().text();
    expect_placed(dir.path, e, *written);
    EXPECT_EQ(files.exclusive_rename.calls, c.exclusive_renames);
    EXPECT_EQ(files.link_fault.calls, c.links);
    EXPECT_EQ(files.rename_fault.calls, c.placeholder_renames);
    EXPECT_EQ(files.sync.calls, 4);  // the three files, then the folder
  }
}

TEST(WriteNoClobber, TheProcessFileSystemWritesPrivateFiles) {
  TempDir dir;
  Export e(dir.path);
  auto written = write_no_clobber(dir.path, e.files());
  ASSERT_TRUE(written) << written.error().text();
  expect_placed(dir.path, e, *written);
}

// Something appears under the third name after the names were picked: on every route the call
// fails, the newcomer is untouched and the folder is left as it was.
TEST(WriteNoClobber, NeverReplacesAFileThatAppearedAfterPicking) {
  struct Route {
    const char* name;
    int exclusive_rename_error;
  };
  const Route routes[] = {{"exclusive rename", 0}, {"link", EINVAL}, {"placeholder", ENOTSUP}};
  for (const auto& route : routes) {
    // A dangling link takes the name although fs::exists, which follows links, would call it free.
    for (bool dangling : {false, true}) {
      SCOPED_TRACE(std::string(route.name) + (dangling ? ", dangling link" : ", file"));
      TempDir dir;
      Export e(dir.path);
      // The third name is placed last, so two files already stand under their final names when the
      // collision is found and have to be taken away again.
      fs::path taken = dir.path / e.names[2];
      if (dangling) fs::create_symlink(dir.path / "nowhere", taken);
      else std::ofstream(taken) << "theirs";
      FaultyFiles files;
      files.exclusive_rename.error = route.exclusive_rename_error;

      auto written = write_no_clobber(dir.path, e.files(), files);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind(), MessagesError::Kind::WriteFailed);
      EXPECT_EQ(written.error().detail(), std::make_error_code(std::errc::file_exists).message());
      EXPECT_EQ(test_support::entry_names(dir.path), std::set<std::string>{e.names[2]});
      // The link must still be a link and its target must not have appeared, which shows that
      // nothing was written through it.
      if (dangling) EXPECT_TRUE(fs::is_symlink(taken) && !fs::exists(dir.path / "nowhere"));
      else EXPECT_EQ(read_file(taken), (std::vector<std::uint8_t>{'t', 'h', 'e', 'i', 'r', 's'}));
    }
  }
}

TEST(WriteNoClobber, AFailureOnTheThirdFileLeavesNoFile) {
  struct Case {
    const char* step;
    std::function<void(FaultyFiles&)> fault;
    // Only the start is compared, because the error for a temporary file goes on with a path that
    // holds random characters.
    std::string detail_start;
  };
  // The number 3 makes the third call fail. Each small file takes one write and one sync, so that
  // call belongs to the manifest, with the other two files already past the same step.
  const Case cases[] = {
      {"temporary file", [](FaultyFiles& f) { f.create = {EACCES, 3}; }, "Permission denied at path \""},
      {"write", [](FaultyFiles& f) { f.write = {ENOSPC, 3}; }, "No space left on device"},
      {"sync", [](FaultyFiles& f) { f.sync = {EIO, 3}; }, "Input/output error"},
      {"exclusive rename", [](FaultyFiles& f) { f.exclusive_rename = {EACCES, 3}; }, "Permission denied"},
      {"link",
       [](FaultyFiles& f) {
         // EINVAL sends the placing on to links. EIO from the link is a real failure and not a
         // missing feature, so the placeholder must not be tried after it.
         f.exclusive_rename.error = EINVAL;
         f.link_fault = {EIO, 3};
       },
       "Input/output error"},
      {"rename over the placeholder",
       [](FaultyFiles& f) {
         // ENOTSUP skips the link. When the third rename fails, an empty placeholder stands under
         // the manifest's name; place() has to remove it itself, since fail() knows only of files
         // that were placed.
         f.exclusive_rename.error = ENOTSUP;
         f.rename_fault = {EIO, 3};
       },
       "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir dir;
    Export e(dir.path);
    FaultyFiles files;
    c.fault(files);
    auto written = write_no_clobber(dir.path, e.files(), files);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), MessagesError::Kind::WriteFailed);
    EXPECT_TRUE(written.error().detail().starts_with(c.detail_start)) << written.error().detail();
    EXPECT_EQ(test_support::entry_names(dir.path), std::set<std::string>{});
  }
}

// The real file system, turning `stop` on at the `after`-th call of one kind.
class StoppingFiles : public core::platform::FileSystem {
 public:
  enum class At { sync, write, placing };
  StoppingFiles(std::atomic<bool>& stop, At at, int after) : stop_(stop), at_(at), after_(after) {}
  // Counts after the real sync, so the flag is first seen by the look that write() takes once the
  // file is synced.
  core::platform::FileResult full_sync(int fd) override {
    auto synced = FileSystem::full_sync(fd);
    count(At::sync);
    return synced;
  }
  core::platform::FileResult write_all(int fd, std::span<const std::uint8_t> bytes) override {
    auto written = FileSystem::write_all(fd, bytes);
    count(At::write);
    return written;
  }

 protected:
  // Counts before the rename, so the flag is already up while the first file is being placed.
  core::platform::FileResult rename_no_replace_call(const fs::path& from, const fs::path& to) override {
    count(At::placing);
    return FileSystem::rename_no_replace_call(from, to);
  }

 private:
  void count(At at) {
    // Only calls of the chosen kind are counted, because && skips the increment for others. The
    // count is at least 1 when compared, so an `after` of 0 never matches here and the test sets
    // the flag from the start instead.
    if (at == at_ && ++calls_ == after_) stop_.store(true);
  }
  std::atomic<bool>& stop_;
  At at_;
  int after_;
  int calls_ = 0;
};

// Up to the moment the three files are all written and synced, a stop leaves nothing; from the
// first placing on it comes too late to matter, and the set is whole.
TEST(WriteNoClobber, AStopBeforeThePlacingLeavesNoFile) {
  using At = StoppingFiles::At;
  struct Case {
    const char* when;
    At at;
    int after;
    bool whole;
  };
  // The second write is the PDF's first chunk, after the text's single one, so the stop is noticed
  // before the second chunk. The last case stays whole because place_all() no longer looks at the
  // flag once the record step is past.
  const Case cases[] = {
      {"before anything", At::sync, 0, false},
      {"the text synced", At::sync, 1, false},
      {"the PDF synced", At::sync, 2, false},
      {"all three synced", At::sync, 3, false},
      {"in the middle of the PDF's bytes", At::write, 2, false},
      {"at the first placing", At::placing, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    TempDir dir;
    Export e(dir.path);
    // Gives chunks of 4194304 and 10 bytes. It has to come before files(), whose span would
    // otherwise point at the old contents.
    e.pdf.assign(write_chunk_bytes + 10, 'p');  // two chunks
    std::atomic<bool> stop{c.after == 0};
    StoppingFiles files(stop, c.at, c.after);
    auto written = write_no_clobber(dir.path, e.files(), files, &stop);
    if (c.whole) {
      ASSERT_TRUE(written) << written.error().text();
      expect_placed(dir.path, e, *written);
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), MessagesError::Kind::Stopped);
    EXPECT_EQ(test_support::entry_names(dir.path), std::set<std::string>{});
  }
}

TEST(WriteNoClobber, GivesUpWhenEveryTemporaryNameIsTaken) {
  TempDir dir;
  Export e(dir.path);
  FaultyFiles files;
  // Every creation reports the name as taken, so all the attempts are spent on the first file.
  files.create.error = EEXIST;
  auto written = write_no_clobber(dir.path, e.files(), files);
  ASSERT_FALSE(written);
  // Written as a number, not as temporary_name_attempts, so a change to that constant shows up
  // here.
  EXPECT_EQ(files.create.calls, 65536);
  EXPECT_EQ(written.error().text(),
            "A file could not be written (too many temporary files exist at path \"" + dir.path.string() + "\").");
  EXPECT_EQ(test_support::entry_names(dir.path), std::set<std::string>{});
}

TEST(WriteNoClobber, RefusesNamesOutsideTheFolder) {
  using namespace std::string_literals;
  // The s suffix keeps the whole literal: as a plain C string the last name would end at the NUL
  // and become the acceptable name "Mum".
  for (const std::string& name : {"../Mum.txt"s, "a/Mum.txt"s, ""s, ".."s, "Mum\0.txt"s}) {
    TempDir dir;
    // The export goes one level down, so a file written through "../" would land in the outer
    // folder, whose listing is checked as well.
    fs::create_directory(dir.path / "inner");
    Export e(dir.path / "inner");
    auto files = e.files();
    // Only the last name is bad, so an empty folder shows that all the names are checked before
    // the first file is made.
    files[2].name = name;
    auto written = write_no_clobber(dir.path / "inner", files);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().detail(), std::make_error_code(std::errc::invalid_argument).message());
    EXPECT_EQ(test_support::entry_names(dir.path / "inner"), std::set<std::string>{});
    EXPECT_EQ(test_support::entry_names(dir.path), std::set<std::string>{"inner"});
  }
}

}  // namespace
}  // namespace tarnik::transcript
