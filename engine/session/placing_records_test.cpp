// Placing records: the form read back, a bad record refused line by line; the sweep of each state a
// kill can leave (a table, with a file of the user's beside every set); the order in which a
// placing reaches the disk, for a power cut; and an exit sweep that meets a placing under way.
#include "engine/session/placing_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/session/leftovers.hpp"
#include "engine/session/test_session.hpp"
#include "tests/support/faulty_files.hpp"

namespace tarnik::session {
namespace {

namespace fs = std::filesystem;
using core::platform::FileIdentity;
using core::platform::FileResult;
using test_support::Bytes;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::set<std::string> records_in(const fs::path& work) {
  std::set<std::string> names;
  for (const std::string& name : test_support::entry_names(work))
    if (name.starts_with(kPlacingRecordPrefix)) names.insert(name);
  return names;
}

FileIdentity identity(const fs::path& path) {
  auto id = core::platform::file_identity(path);
  EXPECT_TRUE(id) << path;
  return id ? *id : FileIdentity{};
}

TEST(PlacingRecordForm, ReadsBackWhatItWrites) {
  const fs::path odd = fs::path(std::string("/media/stick/caf\xe9 \n folder", 26));  // not UTF-8, spaces, a line feed
  const PlacingRecordContents cases[] = {
      {PlacingKind::export_files, "/home/a/Downloads", {"/home/a/Downloads/.tarnik-import-Ab12Cd.part"}, {}},
      {PlacingKind::copy,
       odd,
       {odd / "t1", odd / "t2", odd / "t3"},
       {{odd / "Mum.txt", {1, 2, 3, 4, 5}},
        {odd / "Mum transcript.pdf", {UINT64_MAX, UINT64_MAX, 0, -1, 999'999'999}},
        {odd / "Mum manifest.json", {0, 0, 0, 0, 0}}}},
      {PlacingKind::removal, {}, {}, {{"/d/Ann.txt", {7, 8, 9, 10, 11}}}},
      {PlacingKind::removal, {}, {}, {}},
  };
  for (const auto& contents : cases) {
    const std::string text = encode_placing_record(contents);
    EXPECT_EQ(decode_placing_record(text), contents) << text;
  }
}

TEST(PlacingRecordForm, RefusesWhatIsNotARecord) {
  const std::string good = encode_placing_record(
      {PlacingKind::copy, "/f", {"/f/t"}, {{"/f/a", {1, 2, 3, 4, 5}}, {"/f/b", {1, 2, 3, 4, 5}}, {"/f/c", {1, 2, 3, 4, 5}}}});
  ASSERT_TRUE(decode_placing_record(good));
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"cut before its last line feed", good.substr(0, good.size() - 1)},
      {"cut in a line", good.substr(0, good.size() - 5) + "\n"},
      {"another form", "tarnik-placing 2" + good.substr(16)},
      {"no kind", "tarnik-placing 1\nfolder 2f66\n"},
      {"an unknown kind", "tarnik-placing 1\nkind move\nfolder 2f66\n"},
      {"two kinds", "tarnik-placing 1\nkind copy\nkind copy\nfolder 2f66\n"},
      {"a set without its folder", "tarnik-placing 1\nkind export\n"},
      {"a removal with a folder", "tarnik-placing 1\nkind removal\nfolder 2f66\n"},
      {"a path that is not hexadecimal", "tarnik-placing 1\nkind export\nfolder 2g66\n"},
      {"an empty path", "tarnik-placing 1\nkind export\nfolder \n"},
      {"a number that is not one", "tarnik-placing 1\nkind removal\nfile 2f66 1 2 3 4 x\n"},
      {"a field missing", "tarnik-placing 1\nkind removal\nfile 2f66 1 2 3 4\n"},
      {"two spaces", "tarnik-placing 1\nkind removal\nfile 2f66 1 2  3 4 5\n"},
      {"a set of two files", "tarnik-placing 1\nkind export\nfolder 2f66\nfile 2f61 1 2 3 4 5\nfile 2f62 1 2 3 4 5\n"},
      {"an unknown line", good + "note 00\n"},
      {"an empty line", good + "\n"},
  };
  for (const auto& [what, text] : cases) EXPECT_FALSE(decode_placing_record(text)) << what;
}

struct PlacingFixture : ::testing::Test {
  std::unique_ptr<phone_sim::PhoneSim> sim = phone_sim::PhoneSim::on_loopback();
  TempDir dir;
  fs::path work = dir.path / "work";
  fs::path downloads = dir.path / "Downloads";
  fs::path picked = dir.path / "stick";
  Session session{testing::config_for(*sim, work)};
  SessionShared& shared = *session.shared();

  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(downloads);
    fs::create_directories(picked);
  }
  // Writes `contents` as the record `name` would have been left by a process that is gone.
  void leave_record(const std::string& name, const PlacingRecordContents& contents) {
    write_file(work / name, test_support::bytes_of(encode_placing_record(contents)));
  }
  Leftovers first_sweep() {
    auto swept = test_support::run_task(
        run_step(session, [](std::shared_ptr<SessionShared> s) { return sweep_leftovers(std::move(s)); }));
    EXPECT_TRUE(swept);
    return swept ? *swept : Leftovers{};
  }
};

// A set as a kill leaves it: which of the three files are placed, which are still temporary.
struct Cut {
  const char* what;
  PlacingKind kind;
  bool complete;       // the record names the final files
  int placed;          // how many of them stand under their final names
  bool user_replaced;  // the user put a file of their own under the first final name
  int remove_error;    // removals fail with this errno
  bool folder_gone;    // the folder is not there (an unplugged stick)
  Leftovers answer;
  bool record_stays;
  std::set<std::string> left;  // what the folder holds afterwards
};

TEST_F(PlacingFixture, TheFirstSweepFinishesWhatAKillLeft) {
  const std::set<std::string> whole = {"Mum.txt", "Mum transcript.pdf", "Mum manifest.json", "Own.txt"};
  const Cut cuts[] = {
      {"export, while the temporary files were written", PlacingKind::export_files, false, 0, false, 0, false,
       {.found = true}, false, {"Own.txt"}},
      {"export, one file placed", PlacingKind::export_files, true, 1, false, 0, false, {.found = true}, false, {"Own.txt"}},
      {"export, two files placed", PlacingKind::export_files, true, 2, false, 0, false, {.found = true}, false, {"Own.txt"}},
      {"export, all placed: whole", PlacingKind::export_files, true, 3, false, 0, false, {}, false, whole},
      {"export, one placed, then replaced by the user", PlacingKind::export_files, true, 1, true, 0, false, {.found = true},
       false, {"Own.txt", "Mum.txt"}},
      {"export, nothing can be removed", PlacingKind::export_files, true, 1, false, EACCES, false,
       {.found = true, .parts_left = true}, true, {"Own.txt", "Mum.txt", "t2", "t3"}},
      {"copy, two files placed", PlacingKind::copy, true, 2, false, 0, false, {.found = true}, false, {"Own.txt"}},
      {"copy, all placed: whole", PlacingKind::copy, true, 3, false, 0, false, {}, false, whole},
      {"copy, nothing can be removed", PlacingKind::copy, true, 1, false, EACCES, false, {}, true,
       {"Own.txt", "Mum.txt", "t2", "t3"}},
      {"copy, its folder not there", PlacingKind::copy, true, 1, false, 0, true, {}, true, {}},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.what);
    const fs::path folder = cut.kind == PlacingKind::copy ? picked : downloads;
    fs::remove_all(folder);
    fs::create_directories(folder);
    write_file(folder / "Own.txt", Bytes{'m', 'i', 'n', 'e'});
    const std::array<std::string, 3> finals = {"Mum.txt", "Mum transcript.pdf", "Mum manifest.json"};
    PlacingRecordContents record{cut.kind, folder, {folder / "t1", folder / "t2", folder / "t3"}, {}};
    for (int i = 0; i < 3; ++i) {
      const fs::path temporary = folder / ("t" + std::to_string(i + 1));
      write_file(temporary, Bytes(10 + i, 'x'));
      if (cut.complete) record.files.push_back({folder / finals[i], identity(temporary)});
      if (i < cut.placed) fs::rename(temporary, folder / finals[i]);
    }
    if (cut.user_replaced) {
      fs::remove(folder / finals[0]);
      write_file(folder / finals[0], Bytes(10, 'x'));  // the same size, another file
    }
    leave_record("placing-AAAAAAAAAAAA", record);
    if (cut.folder_gone) fs::rename(folder, dir.path / "elsewhere");
    core::platform::testing::FaultyFiles files;
    files.remove_fault.error = cut.remove_error;
    shared.files = &files;
    shared.leftovers_swept = false;

    EXPECT_EQ(first_sweep(), cut.answer);
    EXPECT_EQ(test_support::entry_names(folder), cut.left);
    EXPECT_EQ(records_in(work).size(), cut.record_stays ? 1u : 0u);
    shared.files = &core::platform::system_file_system();
    fs::remove_all(dir.path / "elsewhere");
    for (const std::string& name : records_in(work)) fs::remove(work / name);
  }
}

TEST_F(PlacingFixture, ARemovalIsFinishedWithNoWordOfIt) {
  write_file(downloads / "Ann.txt", Bytes{1});
  write_file(downloads / "Ann transcript.pdf", Bytes{2});
  const RecordedFile ann{downloads / "Ann.txt", identity(downloads / "Ann.txt")};
  const RecordedFile pdf{downloads / "Ann transcript.pdf", identity(downloads / "Ann transcript.pdf")};
  fs::remove(downloads / "Ann transcript.pdf");
  write_file(downloads / "Ann transcript.pdf", Bytes{2});  // another file under the name: the user's now
  leave_record("placing-BBBBBBBBBBBB",
               {PlacingKind::removal, {}, {}, {ann, pdf, {downloads / "Ann manifest.json", {1, 2, 3, 4, 5}}}});
  leave_record("placing-CCCCCCCCCCCC", {PlacingKind::removal, {}, {}, {}});
  write_file(work / "placing-DDDDDDDDDDDD", test_support::bytes_of("not a record\n"));
  write_file(work / "placing-EEEEEEEEEEEE.new", test_support::bytes_of("half a record"));

  EXPECT_EQ(first_sweep(), Leftovers{});
  EXPECT_EQ(test_support::entry_names(downloads), std::set<std::string>{"Ann transcript.pdf"});
  EXPECT_EQ(records_in(work), std::set<std::string>{});
}

// The real file system, with every call that reaches the disk written down in order.
class LoggingFiles : public core::platform::FileSystem {
 public:
  std::vector<std::string> log;
  std::function<void()> before_first_placing;

  FileResult full_sync(int fd) override {
    if (!in_folder_sync_) log.push_back("sync file");
    return FileSystem::full_sync(fd);
  }
  FileResult sync_folder(const fs::path& folder) override {
    log.push_back("sync folder " + folder.filename().string());
    in_folder_sync_ = true;
    auto synced = FileSystem::sync_folder(folder);
    in_folder_sync_ = false;
    return synced;
  }
  FileResult rename(const fs::path& from, const fs::path& to) override {
    log.push_back("rename to " + to.filename().string());
    return FileSystem::rename(from, to);
  }
  FileResult remove(const fs::path& path) override {
    log.push_back("remove " + path.filename().string());
    return FileSystem::remove(path);
  }

 protected:
  FileResult rename_no_replace_call(const fs::path& from, const fs::path& to) override {
    if (auto hook = std::exchange(before_first_placing, nullptr)) hook();
    log.push_back("place " + to.filename().string());
    return FileSystem::rename_no_replace_call(from, to);
  }

 private:
  bool in_folder_sync_ = false;
};

std::size_t first(const std::vector<std::string>& log, std::string_view start, std::size_t from = 0) {
  for (std::size_t i = from; i < log.size(); ++i)
    if (log[i].starts_with(start)) return i;
  return log.size();
}

std::array<transcript::FileToWrite, 3> mum_files(const Bytes& bytes) {
  return {transcript::FileToWrite{"Mum.txt", bytes}, transcript::FileToWrite{"Mum transcript.pdf", bytes},
          transcript::FileToWrite{"Mum manifest.json", bytes}};
}

// Each step is on the disk before the next begins: a power cut between any two leaves a record
// that names what is there.
TEST_F(PlacingFixture, APlacingReachesTheDiskInAnOrderAPowerCutCannotBreak) {
  LoggingFiles files;
  shared.files = &files;
  const Bytes bytes(100, 'a');
  std::string record_name;
  {
    WorkAreaRecord record(shared, PlacingKind::export_files);
    record_name = record.path().filename().string();
    auto placed = transcript::write_no_clobber(downloads, mum_files(bytes), files, nullptr, &record);
    ASSERT_TRUE(placed) << placed.error().text();
  }
  const auto& log = files.log;
  const std::size_t placing = first(log, "place ");
  ASSERT_LT(placing, log.size());
  // The record's first version, then the three files' contents, then its completed version, each
  // synced before the next step.
  const std::size_t first_version = first(log, "rename to " + record_name);
  ASSERT_LT(first_version, placing);
  EXPECT_EQ(log[first_version - 1], "sync file");
  EXPECT_EQ(log[first_version + 1], "sync folder work");
  std::size_t completed = first_version;
  for (std::size_t at = first_version + 1; at < placing; ++at)
    if (log[at] == "rename to " + record_name) completed = at;
  ASSERT_GT(completed, first_version) << "the record was not completed before the first placing";
  EXPECT_EQ(std::count(log.begin() + first_version, log.begin() + completed, "sync file"), 4);  // three files, the record
  EXPECT_EQ(log[completed - 1], "sync file");
  EXPECT_EQ(log[completed + 1], "sync folder work");
  EXPECT_EQ(placing, completed + 2);
  EXPECT_EQ(log[placing + 1], "place Mum transcript.pdf");
  EXPECT_EQ(log[placing + 2], "place Mum manifest.json");
  EXPECT_EQ(log[placing + 3], "sync folder Downloads");
  EXPECT_EQ(log[placing + 4], "remove " + record_name);
  EXPECT_EQ(log.size(), placing + 5);
  EXPECT_EQ(records_in(work), std::set<std::string>{});
  shared.files = &core::platform::system_file_system();
}

// The exit sweep runs just as the files are being placed: the placing is this process's own and
// goes through whole.
TEST_F(PlacingFixture, TheExitSweepLeavesAPlacingUnderWayAlone) {
  LoggingFiles files;
  shared.files = &files;
  shared.exports_made = true;
  std::set<std::string> during;
  files.before_first_placing = [&] {
    sweep_work_area(shared);
    during = test_support::entry_names(downloads);
  };
  const Bytes bytes(100, 'a');
  WorkAreaRecord record(shared, PlacingKind::export_files);
  auto placed = transcript::write_no_clobber(downloads, mum_files(bytes), files, nullptr, &record);
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(during.size(), 3u);  // the three temporary files, untouched
  EXPECT_EQ(test_support::entry_names(downloads), (std::set<std::string>{"Mum.txt", "Mum transcript.pdf", "Mum manifest.json"}));
  for (const fs::path& path : placed->paths) EXPECT_EQ(read_file(path), bytes);
  shared.files = &core::platform::system_file_system();
}

// A record that cannot be written makes nothing in the folder.
TEST_F(PlacingFixture, NoRecordNoFiles) {
  core::platform::testing::FaultyFiles files;
  files.create = {ENOSPC, 1};  // the record's first version
  shared.files = &files;
  const Bytes bytes(100, 'a');
  WorkAreaRecord record(shared, PlacingKind::copy);
  auto placed = transcript::write_no_clobber(picked, mum_files(bytes), files, nullptr, &record);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().kind(), messages::MessagesError::Kind::WriteFailed);
  EXPECT_EQ(test_support::entry_names(picked), std::set<std::string>{});
  EXPECT_EQ(records_in(work), std::set<std::string>{});
  shared.files = &core::platform::system_file_system();
}

// A call that fails after placing a file and cannot take it away keeps its record; the next sweep
// says so.
TEST_F(PlacingFixture, AFailedCallThatCannotUndoItselfKeepsItsRecord) {
  core::platform::testing::FaultyFiles files;
  files.exclusive_rename = {EIO, 2};  // the second placing fails
  files.remove_fault.error = EBUSY;   // and nothing can be removed
  shared.files = &files;
  const Bytes bytes(100, 'a');
  {
    WorkAreaRecord record(shared, PlacingKind::export_files);
    ASSERT_FALSE(transcript::write_no_clobber(downloads, mum_files(bytes), files, nullptr, &record));
  }
  EXPECT_EQ(records_in(work).size(), 1u);
  files.remove_fault.error = 0;
  EXPECT_EQ(first_sweep(), (Leftovers{.found = true}));
  EXPECT_EQ(test_support::entry_names(downloads), std::set<std::string>{});
  EXPECT_EQ(records_in(work), std::set<std::string>{});
  shared.files = &core::platform::system_file_system();
}

}  // namespace
}  // namespace tarnik::session
