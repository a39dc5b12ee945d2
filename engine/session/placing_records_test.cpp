// Placing records: the form read back, a bad record refused line by line; the sweep of each state a
// kill can leave (a table, with a file of the user's beside every set); the order in which a
// placing reaches the disk, for a power cut; and an exit sweep that meets a placing under way.
#include "engine/session/placing_records.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "engine/core/hash.hpp"
#include "tests/support/command.hpp"
#include "engine/session/clean_up.hpp"
#include "engine/session/export_step.hpp"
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
      {PlacingKind::export_files, "/d", {"/d/t"}, {}, true},  // its folder was away, and the page was told
      {PlacingKind::removal, {}, {}, {{"/d/Ann.txt", {7, 8, 9, 10, 11}}}},
      {PlacingKind::removal, {}, {}, {}},
      {PlacingKind::copy,
       "/f",
       {"/f/t1", "/f/t2", "/f/t3"},
       {{"/f/a", {1, 2, 3, 4, 5}, std::string(64, 'a')},
        {"/f/b", {1, 2, 3, 4, 5}, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
        {"/f/c", {1, 2, 3, 4, 5}, std::string(64, '0')}},
       false,
       FolderIdentity{UINT64_MAX, 2}},
      {PlacingKind::export_files, "/d", {"/d/t"}, {}, true, FolderIdentity{0, 0}},
      {PlacingKind::removal, {}, {}, {{"/d/Ann.txt", {7, 8, 9, 10, 11}, std::string(64, 'f')}, {"/d/b", {1, 2, 3, 4, 5}}}},
      {PlacingKind::copy, "/f", {"/f/t1"}, {}, true, FolderIdentity{5, 2, FolderIdentity::FileSystem{0xEF53, UINT64_MAX, true}}},
      {PlacingKind::export_files, "/d", {}, {}, false, FolderIdentity{5, 6, FolderIdentity::FileSystem{0, 0, false}}},
      {PlacingKind::removal, {}, {}, {{"/d/Ann.txt", {7, 8, 9, 10, 11}, std::string(64, 'f')}}, true},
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
      {"said twice", "tarnik-placing 1\nkind export\nfolder 2f66\nsaid\nsaid\n"},
      {"said with a field", "tarnik-placing 1\nkind export\nfolder 2f66\nsaid 1\n"},
      {"an empty line", good + "\n"},
      {"a folder's device without its inode", "tarnik-placing 1\nkind export\nfolder 2f66 1\n"},
      {"a folder's inode that is not a number", "tarnik-placing 1\nkind export\nfolder 2f66 1 x\n"},
      {"a folder's file system without its root", "tarnik-placing 1\nkind export\nfolder 2f66 1 2 61267 9\n"},
      {"a folder's root that is neither 0 nor 1", "tarnik-placing 1\nkind export\nfolder 2f66 1 2 61267 9 2\n"},
      {"a folder's kind that is not a number", "tarnik-placing 1\nkind export\nfolder 2f66 1 2 ext4 9 0\n"},
      {"a SHA-256 too short", "tarnik-placing 1\nkind removal\nfile 2f66 1 2 3 4 5 " + std::string(63, 'a') + "\n"},
      {"a SHA-256 in capitals", "tarnik-placing 1\nkind removal\nfile 2f66 1 2 3 4 5 " + std::string(64, 'A') + "\n"},
      {"a SHA-256 that is not hexadecimal", "tarnik-placing 1\nkind removal\nfile 2f66 1 2 3 4 5 " + std::string(64, 'g') + "\n"},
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
  // A set's three files in `folder`, as a kill after its first `placed` placings leaves them, under
  // the record "placing-AAAAAAAAAAAA" as this build writes it (or, `earlier_form`, as the build
  // before, which knew its folder's device and inode only), the folder and the files seen through
  // `view`; what that record holds. Not `complete`: killed while its temporary files were written.
  PlacingRecordContents leave_set(const fs::path& folder, PlacingKind kind, int placed, bool complete = true,
                                  core::platform::FileSystem& view = core::platform::system_file_system(),
                                  bool earlier_form = false) {
    const auto facts = view.folder_facts(folder).value();
    PlacingRecordContents record{kind, folder, {}, {}, false, FolderIdentity{facts.device, facts.inode}};
    if (!earlier_form)
      record.folder_identity->file_system = {facts.file_system_kind, facts.file_system_id, facts.root};
    const std::array<std::string, 3> finals = {"Mum.txt", "Mum transcript.pdf", "Mum manifest.json"};
    for (int i = 0; i < 3; ++i) {
      record.temporaries.push_back(folder / (".tarnik-import-t" + std::to_string(i) + ".part"));
      const Bytes bytes(10 + i, 'x');
      write_file(record.temporaries.back(), bytes);
      if (!complete) continue;
      record.files.push_back({folder / finals[i], view.file_identity(record.temporaries.back()).value(),
                              core::sha256_hex(bytes).value()});
      if (i < placed) fs::rename(record.temporaries.back(), record.files.back().path);
    }
    leave_record("placing-AAAAAAAAAAAA", record);
    return record;
  }
  PlacingRecordContents leave_cut_export(const fs::path& folder, int placed) {
    return leave_set(folder, PlacingKind::export_files, placed);
  }
  // The real file system again, no record, and `folder` empty.
  void start_again(const fs::path& folder) {
    shared.files = &core::platform::system_file_system();
    for (const std::string& name : records_in(work)) fs::remove(work / name);
    fs::remove_all(folder);
    fs::create_directories(folder);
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
  bool linked = false;         // placed by hard links: the temporary names stand beside them
  bool user_changed = false;   // once all are placed, the user edited the first
  bool placeholder = false;    // the next file's empty placeholder stands under its final name
};

// Each row in three forms of a record: this build's; the build before's, which knows its folder's
// device and inode but not its file system; and an earlier build's, which knows neither its
// folder's own device and inode nor its files' SHA-256.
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
      {"export, all placed by links: whole", PlacingKind::export_files, true, 3, false, 0, false, {}, false, whole, true},
      {"export, all placed, then one edited by the user: whole", PlacingKind::export_files, true, 3, false, 0, false, {},
       false, whole, false, true},
      {"copy, all placed, then one edited by the user: whole", PlacingKind::copy, true, 3, false, 0, false, {}, false,
       whole, false, true},
      {"export, one placed and the next one's placeholder made", PlacingKind::export_files, true, 1, false, 0, false,
       {.found = true}, false, {"Own.txt"}, false, false, true},
  };
  enum class Form { now, folder_without_its_file_system, earliest };
  for (const Form form : {Form::now, Form::folder_without_its_file_system, Form::earliest})
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.what);
    SCOPED_TRACE(form == Form::now        ? "this build's record"
                 : form == Form::earliest ? "an earlier build's record"
                                          : "the build before's record");
    const bool earlier_form = form == Form::earliest;
    const fs::path folder = cut.kind == PlacingKind::copy ? picked : downloads;
    fs::remove_all(folder);
    fs::create_directories(folder);
    write_file(folder / "Own.txt", Bytes{'m', 'i', 'n', 'e'});
    const std::array<std::string, 3> finals = {"Mum.txt", "Mum transcript.pdf", "Mum manifest.json"};
    PlacingRecordContents record{cut.kind, folder, {folder / "t1", folder / "t2", folder / "t3"}, {}};
    if (!earlier_form) {
      const auto facts = core::platform::folder_facts(folder).value();
      record.folder_identity = FolderIdentity{facts.device, facts.inode};
      if (form == Form::now)
        record.folder_identity->file_system = {facts.file_system_kind, facts.file_system_id, facts.root};
    }
    for (int i = 0; i < 3; ++i) {
      const fs::path temporary = folder / ("t" + std::to_string(i + 1));
      const Bytes bytes(10 + i, 'x');
      write_file(temporary, bytes);
      if (cut.complete)
        record.files.push_back({folder / finals[i], identity(temporary), earlier_form ? "" : core::sha256_hex(bytes).value()});
      if (i < cut.placed && cut.linked) fs::create_hard_link(temporary, folder / finals[i]);
      else if (i < cut.placed) fs::rename(temporary, folder / finals[i]);
      else if (i == cut.placed && cut.placeholder) write_file(folder / finals[i], Bytes{});
    }
    if (cut.user_changed) write_file(folder / finals[0], Bytes(25, 'y'));  // a note added
    if (cut.user_replaced) {
      fs::remove(folder / finals[0]);
      write_file(folder / finals[0], Bytes(10, 'u'));  // the same size, another file
    }
    leave_record("placing-AAAAAAAAAAAA", record);
    if (cut.folder_gone) fs::rename(folder, dir.path / "elsewhere");
    core::platform::testing::FaultyFiles files;
    files.remove_fault.error = cut.remove_error;
    shared.files = &files;
    testing::as_at_a_new_start(shared);

    EXPECT_EQ(first_sweep(), cut.answer);
    EXPECT_EQ(test_support::entry_names(folder), cut.left);
    EXPECT_EQ(records_in(work).size(), cut.record_stays ? 1u : 0u);
    shared.files = &core::platform::system_file_system();
    fs::remove_all(dir.path / "elsewhere");
    for (const std::string& name : records_in(work)) fs::remove(work / name);
  }
}

// An export cut off between its first and second placing, in a folder that is away at the next
// start: renamed away, or a disk not mounted, its empty mount point standing in its place on another
// file system. The record stays; the page hears once that a half-made file may be left; later starts
// and the exit sweep say nothing of it; once the folder is back the set is taken away, silently.
TEST_F(PlacingFixture, AnExportsFolderAwayIsToldOnceAndFinishedOnceItIsBack) {
  // The disk: a folder of the system's shared memory, a file system of its own.
  const TempDir disk_folder("/dev/shm");
  const fs::path disk = disk_folder.path;
  const fs::path mount_point = dir.path / "disk";
  const bool other_device = identity(disk).device != identity(dir.path).device;

  struct Away {
    const char* what;
    fs::path folder;
    std::function<void()> away, back;
  };
  const Away aways[] = {
      {"renamed away", downloads, [&] { fs::rename(downloads, dir.path / "elsewhere"); },
       [&] { fs::rename(dir.path / "elsewhere", downloads); }},
      {"an empty mount point on another file system", mount_point,
       [&] {
         fs::remove(mount_point);
         fs::create_directory(mount_point);
       },
       [&] {
         fs::remove(mount_point);
         fs::create_directory_symlink(disk, mount_point);
       }},
  };
  fs::create_directory_symlink(disk, mount_point);  // the disk, mounted
  for (const Away& away : aways) {
    SCOPED_TRACE(away.what);
    if (away.folder == mount_point && !other_device) continue;  // said below
    const fs::path& folder = away.folder;
    write_file(folder / "Own.txt", Bytes{'m', 'i', 'n', 'e'});
    PlacingRecordContents record = leave_cut_export(folder, 1);
    away.away();

    testing::as_at_a_new_start(shared);
    EXPECT_EQ(first_sweep(), (Leftovers{.found = true, .parts_left = true}));
    record.said = true;
    EXPECT_EQ(decode_placing_record(test_support::text_of(work / "placing-AAAAAAAAAAAA")), record);
    testing::as_at_a_new_start(shared);
    EXPECT_EQ(first_sweep(), Leftovers{});
    sweep_work_area(shared);
    EXPECT_EQ(records_in(work).size(), 1u);

    away.back();
    testing::as_at_a_new_start(shared);
    EXPECT_EQ(first_sweep(), Leftovers{});
    EXPECT_EQ(test_support::entry_names(folder), std::set<std::string>{"Own.txt"});
    EXPECT_EQ(records_in(work), std::set<std::string>{});
    fs::remove(folder / "Own.txt");
  }
  if (!other_device) GTEST_SKIP() << "/dev/shm is on the test folder's file system here: no mount point can be shown";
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

// The real file system, with every call that reaches the disk written down in order: a file's
// removal as "remove <folder's name>/<name>", a folder's sync as "sync folder <its name>". The first
// call whose entry is `fail_at` fails with EIO; `on_entry` hears each entry as it is written.
class LoggingFiles : public core::platform::FileSystem {
 public:
  std::vector<std::string> log;
  std::function<void()> before_first_placing;
  std::string fail_at;
  std::function<void(const std::string&)> on_entry;

  FileResult full_sync(int fd) override {
    if (!in_folder_sync_) TRY_VOID(note("sync file"));
    return FileSystem::full_sync(fd);
  }
  FileResult sync_folder(const fs::path& folder) override {
    TRY_VOID(note("sync folder " + folder.filename().string()));
    in_folder_sync_ = true;
    auto synced = FileSystem::sync_folder(folder);
    in_folder_sync_ = false;
    return synced;
  }
  FileResult rename(const fs::path& from, const fs::path& to) override {
    TRY_VOID(note("rename to " + to.filename().string()));
    return FileSystem::rename(from, to);
  }
  FileResult remove(const fs::path& path) override {
    TRY_VOID(note("remove " + path.parent_path().filename().string() + "/" + path.filename().string()));
    return FileSystem::remove(path);
  }

 protected:
  FileResult rename_no_replace_call(const fs::path& from, const fs::path& to) override {
    if (auto hook = std::exchange(before_first_placing, nullptr)) hook();
    TRY_VOID(note("place " + to.filename().string()));
    return FileSystem::rename_no_replace_call(from, to);
  }

 private:
  FileResult note(std::string entry) {
    log.push_back(entry);
    if (on_entry) on_entry(entry);
    if (entry != fail_at) return {};
    fail_at.clear();
    return unexpected(std::error_code(EIO, std::system_category()));
  }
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
  // The three names back to back, the folder synced, then the record gone and the work area synced.
  EXPECT_EQ(std::vector<std::string>(log.begin() + placing, log.end()),
            (std::vector<std::string>{"place Mum.txt", "place Mum transcript.pdf", "place Mum manifest.json",
                                      "sync folder Downloads", "remove work/" + record_name, "sync folder work"}));
  EXPECT_EQ(records_in(work), std::set<std::string>{});
  shared.files = &core::platform::system_file_system();
}

// A power cut after any removal and before the record that names it goes, or after that record goes
// and before the answer: every file removed on the way is on the disk (its folder synced) before the
// record's removal, the record's removal (the work area synced) before the road answers, and so is
// every folder that names were placed in. Checked on the log of each road that clears a record.
void expect_on_disk_in_order(const std::vector<std::string>& log, std::set<std::string> folders) {
  const std::string record_gone = "remove work/" + std::string(kPlacingRecordPrefix);
  std::size_t cleared = log.size();
  for (std::size_t i = 0; i < log.size(); ++i)
    if (log[i].starts_with(record_gone) && !log[i].ends_with(kPlacingRecordNewSuffix)) cleared = i;
  ASSERT_LT(cleared, log.size()) << "no record was cleared";
  std::map<std::string, std::size_t> last_removal;
  for (std::size_t i = 0; i < cleared; ++i) {
    if (!log[i].starts_with("remove ") || log[i].starts_with("remove work/")) continue;
    const std::string folder = log[i].substr(7, log[i].find('/') - 7);
    last_removal[folder] = i;
    folders.insert(folder);
  }
  for (const std::string& folder : folders) {
    bool synced = false;
    for (std::size_t i = last_removal.contains(folder) ? last_removal[folder] : 0; i < cleared; ++i)
      synced = synced || log[i] == "sync folder " + folder;
    EXPECT_TRUE(synced) << folder << " is not synced between its last removal and the record's";
  }
  EXPECT_NE(std::find(log.begin() + cleared, log.end(), "sync folder work"), log.end())
      << "the work area is not synced after the record's removal";
}

TEST_F(PlacingFixture, EveryRoadThatClearsARecordReachesTheDiskInOrder) {
  const Bytes bytes(100, 'a');
  const std::set<std::string> mum = {"Mum.txt", "Mum transcript.pdf", "Mum manifest.json"};
  auto place = [&](LoggingFiles& files, const fs::path& folder, PlacingKind kind, const std::atomic<bool>* stop) {
    WorkAreaRecord record(shared, kind);
    return transcript::write_no_clobber(folder, mum_files(bytes), files, stop, &record).has_value();
  };
  struct Road {
    const char* what;
    std::function<void(LoggingFiles&)> run;
    std::set<std::string> must_sync;
    std::set<std::string> downloads_after, picked_after;
  };
  std::atomic<bool> stop = false;
  const Road roads[] = {
      {"an export", [&](LoggingFiles& f) { EXPECT_TRUE(place(f, downloads, PlacingKind::export_files, nullptr)); },
       {"Downloads"}, mum, {}},
      {"a copy", [&](LoggingFiles& f) { EXPECT_TRUE(place(f, picked, PlacingKind::copy, nullptr)); }, {"stick"}, {}, mum},
      {"a placing that fails at its second file",
       [&](LoggingFiles& f) {
         f.fail_at = "place Mum transcript.pdf";
         EXPECT_FALSE(place(f, downloads, PlacingKind::export_files, nullptr));
       },
       {"Downloads"}, {}, {}},
      {"a placing whose folder cannot be synced once its files are placed",
       [&](LoggingFiles& f) {
         f.fail_at = "sync folder Downloads";
         EXPECT_FALSE(place(f, downloads, PlacingKind::export_files, nullptr));
       },
       {"Downloads"}, {}, {}},
      {"a placing stopped once its first file is synced",
       [&](LoggingFiles& f) {
         int syncs = 0;
         f.on_entry = [&](const std::string& entry) {
           if (entry == "sync file" && ++syncs == 2) stop = true;  // the record's, then the first file's
         };
         EXPECT_FALSE(place(f, picked, PlacingKind::copy, &stop));
       },
       {"stick"}, {}, {}},
      {"the sweep of a set cut after its first placing",
       [&](LoggingFiles&) {
         leave_cut_export(downloads, 1);
         EXPECT_EQ(first_sweep(), (Leftovers{.found = true}));
       },
       {"Downloads"}, {}, {}},
      {"the sweep of a set cut after its last placing",
       [&](LoggingFiles&) {
         leave_cut_export(downloads, 3);
         EXPECT_EQ(first_sweep(), Leftovers{});
       },
       {"Downloads"}, mum, {}},
      {"the sweep of a removal",
       [&](LoggingFiles&) {
         write_file(downloads / "Ann.txt", bytes);
         leave_record("placing-BBBBBBBBBBBB", {PlacingKind::removal, {}, {},
                                               {{downloads / "Ann.txt", identity(downloads / "Ann.txt")},
                                                {picked / "Ann.txt", {1, 2, 3, 4, 5}}}});  // gone already
         EXPECT_EQ(first_sweep(), Leftovers{});
       },
       {"Downloads", "stick"}, {}, {}},
      {"a clean-up",
       [&](LoggingFiles& f) {
         shared.files = &core::platform::system_file_system();
         auto placed = transcript::write_no_clobber(downloads, mum_files(bytes));
         ASSERT_TRUE(placed);
         shared.exports.lock()->push_back(
             {placed->paths[0], placed->paths[1], placed->paths[2], "Mum", placed->identities});
         shared.files = &f;
         auto left = test_support::run_task(run_step(session, [](std::shared_ptr<SessionShared> s) {
           return clean_up_step(std::move(s), CleanUpRequest{.files = true}, nullptr);
         }));
         ASSERT_TRUE(left);
         EXPECT_EQ(*left, std::vector<std::string>{});
       },
       {"Downloads"}, {}, {}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    stop = false;
    testing::as_at_a_new_start(shared);
    LoggingFiles files;
    shared.files = &files;
    road.run(files);
    expect_on_disk_in_order(files.log, road.must_sync);
    EXPECT_EQ(test_support::entry_names(downloads), road.downloads_after);
    EXPECT_EQ(test_support::entry_names(picked), road.picked_after);
    EXPECT_EQ(records_in(work), std::set<std::string>{});
    shared.files = &core::platform::system_file_system();
    for (const fs::path& folder : {downloads, picked}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
  }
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

// A folder whose file system keeps no folder sync (a network share, a virtual machine's shared
// folder: its sync answers EINVAL, ENOTSUP or EOPNOTSUPP) takes an export and a copy as any other
// folder does. A sync that fails for want of the disk fails the call: its files go, at most its
// record stays, and the page hears of it at most once over three starts.
TEST_F(PlacingFixture, AFolderWithoutFolderSyncsTakesTheFilesAndAFailedSyncIsToldOnce) {
  const Bytes bytes(100, 'a');
  const std::set<std::string> mum = {"Mum.txt", "Mum transcript.pdf", "Mum manifest.json"};
  for (const int number : {EINVAL, ENOTSUP, EOPNOTSUPP, EIO}) {
    for (const PlacingKind kind : {PlacingKind::export_files, PlacingKind::copy}) {
      const bool no_sync_kept = number != EIO;
      const fs::path folder = kind == PlacingKind::copy ? picked : downloads;
      SCOPED_TRACE(std::string(std::strerror(number)) + (kind == PlacingKind::copy ? ", a copy" : ", an export"));
      core::platform::testing::FaultyFiles files;
      files.folder_sync.error = number;
      files.folder_sync_of = folder;
      shared.files = &files;
      bool made = false;
      {
        WorkAreaRecord record(shared, kind);
        made = transcript::write_no_clobber(folder, mum_files(bytes), files, nullptr, &record).has_value();
      }
      EXPECT_EQ(made, no_sync_kept);
      EXPECT_EQ(test_support::entry_names(folder), no_sync_kept ? mum : std::set<std::string>{});
      EXPECT_LE(records_in(work).size(), no_sync_kept ? 0u : 1u);
      int told = 0;
      for (int start = 0; start < 3; ++start) {
        testing::as_at_a_new_start(shared);
        if (first_sweep() != Leftovers{}) ++told;
      }
      EXPECT_EQ(told, !no_sync_kept && kind == PlacingKind::export_files ? 1 : 0);
      EXPECT_EQ(test_support::entry_names(folder), no_sync_kept ? mum : std::set<std::string>{});
      start_again(folder);
    }
  }
}

// The real file system, seen as the same disk shows itself again after a re-plug, another mount or
// through an overlay, or as another disk at the same path: the folder's and its entries' devices,
// their inode numbers and the folder's file system id read anew; or the folder's facts played whole.
class RemountedFiles : public core::platform::testing::FaultyFiles {
 public:
  fs::path folder;
  std::optional<std::uint64_t> folder_device, files_device, file_system_id;
  bool renumbered = false;  // every inode number there reads as another (FAT, exFAT)
  std::optional<core::platform::FolderFacts> played;

  Expected<core::platform::FolderFacts, std::error_code> folder_facts(const fs::path& path) override {
    auto facts = FaultyFiles::folder_facts(path);
    if (!facts || path != folder) return facts;
    if (played) return *played;
    if (folder_device) facts->device = *folder_device;
    if (file_system_id) facts->file_system_id = *file_system_id;
    if (renumbered) facts->inode += kRenumbering;
    return facts;
  }

  Expected<core::platform::EntryFacts, std::error_code> entry_facts(const fs::path& path,
                                                                    core::platform::Follow follow) override {
    auto facts = FaultyFiles::entry_facts(path, follow);
    const bool is_folder = path == folder, inside = !folder.empty() && path.parent_path() == folder;
    if (!facts || (!is_folder && !inside)) return facts;
    if (auto device = is_folder ? folder_device : files_device) facts->device = *device;
    if (renumbered) facts->inode += kRenumbering;
    return facts;
  }

 private:
  static constexpr std::uint64_t kRenumbering = 7'000'003;
};

// A set cut short or placed whole, of an export or a copy, whose folder is seen at the next start
// as the same disk back under another device number or with new inode numbers, as an overlay shows
// it, or with an empty folder of another disk in its place. Nothing but the set's own temporary
// files and finals as made is ever removed; a cut set is gone, and its record, once its folder is
// back; a placed set is left whole; an export is told at most once, a copy never once a start has
// kept it. In both forms of a record that know the folder.
TEST_F(PlacingFixture, TheSweepKnowsTheSetsFolderAndFilesWhereverTheirDiskComesBack) {
  const std::uint64_t real = identity(downloads).device;
  struct Disk {
    const char* what;
    std::function<void(RemountedFiles&)> then, now;  // the view as the set was placed, and at the sweep
    bool empty_in_place = false;                     // an empty folder stands at the path
  };
  const Disk disks[] = {
      {"as it was", {}, {}},
      {"back under another device number, inodes kept", {},
       [&](RemountedFiles& f) { f.folder_device = f.files_device = real + 1; }},
      {"back with new inode numbers, device kept", {}, [](RemountedFiles& f) { f.renumbered = true; }},
      {"back with new inode numbers under another device number", {},
       [&](RemountedFiles& f) {
         f.folder_device = f.files_device = real + 1;
         f.renumbered = true;
       }},
      {"an overlay, whose folder's device is not its files'",
       [&](RemountedFiles& f) { f.folder_device = real + 2; }, [&](RemountedFiles& f) { f.folder_device = real + 2; }},
      {"an empty folder of another disk in its place", {},
       [&](RemountedFiles& f) {
         f.folder_device = f.files_device = real + 3;
         f.file_system_id = 3;
       },
       true},
  };
  struct Set {
    const char* what;
    PlacingKind kind;
    int placed;
    bool complete;
  };
  const Set sets[] = {
      {"an export begun", PlacingKind::export_files, 0, false},
      {"an export cut after its first placing", PlacingKind::export_files, 1, true},
      {"an export placed whole", PlacingKind::export_files, 3, true},
      {"a copy begun", PlacingKind::copy, 0, false},
      {"a copy cut after its second placing", PlacingKind::copy, 2, true},
      {"a copy placed whole", PlacingKind::copy, 3, true},
  };
  const std::set<std::string> whole = {"Mum.txt", "Mum transcript.pdf", "Mum manifest.json", "Own.txt"};
  const std::set<std::string> own = {"Own.txt"};
  for (const bool earlier_form : {false, true})
  for (const Disk& disk : disks) {
    for (const Set& set : sets) {
      SCOPED_TRACE(std::string(disk.what) + ": " + set.what + (earlier_form ? ", an earlier build's record" : ""));
      const fs::path folder = set.kind == PlacingKind::copy ? picked : downloads;
      const fs::path away = dir.path / "away";
      write_file(folder / "Own.txt", Bytes{'m', 'i', 'n', 'e'});
      RemountedFiles then;
      then.folder = folder;
      if (disk.then) disk.then(then);
      leave_set(folder, set.kind, set.placed, set.complete, then, earlier_form);
      const std::set<std::string> left_by_kill = test_support::entry_names(folder);
      const bool placed = set.placed == 3;

      RemountedFiles now;
      now.folder = folder;
      if (disk.now) disk.now(now);
      if (disk.empty_in_place) {
        fs::rename(folder, away);
        fs::create_directory(folder);
      }
      shared.files = &now;
      int told = 0;
      auto sweep = [&] {
        testing::as_at_a_new_start(shared);
        const Leftovers answer = first_sweep();
        if (answer != Leftovers{}) ++told;
        return answer;
      };
      const Leftovers first = sweep();
      if (disk.empty_in_place) {
        EXPECT_EQ(first, set.kind == PlacingKind::export_files ? (Leftovers{.found = true, .parts_left = true})
                                                                : Leftovers{});
        EXPECT_EQ(test_support::entry_names(away), left_by_kill);
        EXPECT_EQ(records_in(work).size(), 1u);
        EXPECT_EQ(sweep(), Leftovers{});  // said once
        fs::remove(folder);
        fs::rename(away, folder);
        shared.files = &then;
        // The start that kept the record noted it: an export's was told then, a copy's is not told.
        EXPECT_EQ(sweep(), Leftovers{});
      } else {
        EXPECT_EQ(first, placed ? Leftovers{} : Leftovers{.found = true});
      }
      EXPECT_EQ(test_support::entry_names(folder), placed ? whole : own);
      EXPECT_EQ(records_in(work), std::set<std::string>{});
      EXPECT_LE(told, 1);

      start_again(folder);
    }
  }
}

// A removal's files are known by their bytes: one back under another device number with new inode
// numbers is removed; one whose bytes changed, at the same size, is the user's and stays.
TEST_F(PlacingFixture, ARemovalsFilesBackUnderAnotherDeviceNumberAreRemoved) {
  const Bytes text(30, 't'), pdf(40, 'p');
  write_file(downloads / "Ann.txt", text);
  write_file(downloads / "Ann transcript.pdf", pdf);
  leave_record("placing-BBBBBBBBBBBB",
               {PlacingKind::removal, {}, {},
                {{downloads / "Ann.txt", identity(downloads / "Ann.txt"), core::sha256_hex(text).value()},
                 {downloads / "Ann transcript.pdf", identity(downloads / "Ann transcript.pdf"),
                  core::sha256_hex(pdf).value()}}});
  write_file(downloads / "Ann transcript.pdf", Bytes(40, 'q'));  // the user's own now
  RemountedFiles now;
  now.folder = downloads;
  now.folder_device = now.files_device = identity(downloads).device + 1;
  now.renumbered = true;
  shared.files = &now;
  EXPECT_EQ(first_sweep(), Leftovers{});
  EXPECT_EQ(test_support::entry_names(downloads), std::set<std::string>{"Ann transcript.pdf"});
  EXPECT_EQ(records_in(work), std::set<std::string>{});
  shared.files = &core::platform::system_file_system();
}

// The real file system, refusing the removal of any file named `refused`, in whatever folder and by
// whatever path (a file made immutable, a share whose server refuses the delete).
struct RefusingFiles : core::platform::testing::FaultyFiles {
  fs::path refused;
  FileResult remove(const fs::path& path) override {
    if (path.filename() == refused) return unexpected(std::error_code(EBUSY, std::system_category()));
    return FaultyFiles::remove(path);
  }
};

// A clean-up that could not remove one of its files keeps its record, and the next start removes
// the file, still as made, with no word of it.
TEST_F(PlacingFixture, ARemovalACleanUpCouldNotFinishIsFinishedAtTheNextStart) {
  const Bytes bytes(100, 'a');
  auto placed = transcript::write_no_clobber(downloads, mum_files(bytes));
  ASSERT_TRUE(placed);
  shared.exports.lock()->push_back(
      {placed->paths[0], placed->paths[1], placed->paths[2], "Mum", placed->identities, placed->sha256s});
  RefusingFiles files;
  files.refused = placed->paths[1].filename();
  shared.files = &files;
  auto left = test_support::run_task(run_step(session, [](std::shared_ptr<SessionShared> s) {
    return clean_up_step(std::move(s), CleanUpRequest{.files = true}, nullptr);
  }));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::vector<std::string>{"files"});
  EXPECT_EQ(test_support::entry_names(downloads), std::set<std::string>{"Mum transcript.pdf"});
  EXPECT_EQ(records_in(work).size(), 1u);

  shared.files = &core::platform::system_file_system();
  EXPECT_EQ(first_sweep(), Leftovers{});
  EXPECT_EQ(test_support::entry_names(downloads), std::set<std::string>{});
  EXPECT_EQ(records_in(work), std::set<std::string>{});
}

// What stands at a cut export's folder path, its facts played as each kind of disk gives them, is
// the set's folder only where its numbers tell it from another disk's folder, or where it holds a
// file of the set: the set is then taken away (told `found`). Otherwise it is away: nothing is
// removed and the record stays (told once).
TEST_F(PlacingFixture, AFolderIsTheSetsWhereItsNumbersTellItFromAnotherDisksOrItHoldsAFileOfTheSet) {
  constexpr std::uint64_t ext4 = 0xEF53, xfs = 0x58465342, fat = 0x4d44, exfat = 0x2011BAB0, fuse = 0x65735546;
  enum class Left { nothing, a_temporary, a_final };
  struct Case {
    const char* what;
    core::platform::FolderFacts then, now;
    Left left;
    bool sets;
  };
  const Case cases[] = {
      {"an ext4 root re-plugged under another device", {2049, 2, ext4, 77, true}, {2065, 2, ext4, 77, true}, Left::nothing,
       true},
      {"another ext4 disk's root at the same device", {2049, 2, ext4, 77, true}, {2049, 2, ext4, 78, true}, Left::nothing,
       false},
      {"another ext4 disk, same device and inode", {2049, 12, ext4, 77, false}, {2049, 12, ext4, 78, false},
       Left::nothing, false},
      {"another ext4 disk holding a temporary of the set", {2049, 2, ext4, 77, true}, {2065, 2, ext4, 78, true},
       Left::a_temporary, true},
      {"another ext4 disk holding a final as made", {2049, 2, ext4, 77, true}, {2065, 2, ext4, 78, true}, Left::a_final,
       true},
      {"an xfs folder, same device and inode", {2049, 131, xfs, 2049, false}, {2049, 131, xfs, 2049, false},
       Left::nothing, true},
      {"an xfs folder under another device", {2049, 131, xfs, 2049, false}, {2065, 131, xfs, 2065, false},
       Left::nothing, false},
      {"an xfs root, same device and inode", {2049, 128, xfs, 2049, true}, {2049, 128, xfs, 2049, true}, Left::nothing,
       false},
      {"an xfs root holding a temporary of the set", {2049, 128, xfs, 2049, true}, {2049, 128, xfs, 2049, true},
       Left::a_temporary, true},
      {"another disk's xfs folder: other id, same device and inode", {2049, 131, xfs, 2049, false},
       {2049, 131, xfs, 9, false}, Left::nothing, false},
      {"a FAT folder, all numbers the same", {2049, 40, fat, 2049, false}, {2049, 40, fat, 2049, false}, Left::nothing,
       false},
      {"a FAT folder holding a final as made", {2049, 40, fat, 2049, false}, {2049, 41, fat, 2049, false},
       Left::a_final, true},
      {"an exFAT root, all numbers the same", {2049, 1, exfat, 2049, true}, {2049, 1, exfat, 2049, true}, Left::nothing,
       false},
      {"a FUSE folder, all numbers the same", {52, 7, fuse, 0, false}, {52, 7, fuse, 0, false}, Left::nothing, false},
      {"another kind of file system, same numbers", {2049, 12, ext4, 2049, false}, {2049, 12, xfs, 2049, false},
       Left::nothing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes text(10, 'x');
    PlacingRecordContents record{PlacingKind::export_files,
                                 downloads,
                                 {downloads / ".tarnik-import-t0.part", downloads / ".tarnik-import-t1.part",
                                  downloads / ".tarnik-import-t2.part"},
                                 {},
                                 false,
                                 FolderIdentity{c.then.device, c.then.inode,
                                                FolderIdentity::FileSystem{c.then.file_system_kind,
                                                                           c.then.file_system_id, c.then.root}}};
    const std::array<std::string, 3> finals = {"Mum.txt", "Mum transcript.pdf", "Mum manifest.json"};
    for (std::size_t i = 0; i < 3; ++i)
      record.files.push_back({downloads / finals[i], {1, 2, 10 + i, 3, 4}, core::sha256_hex(Bytes(10 + i, 'x')).value()});
    if (c.left == Left::a_temporary) write_file(record.temporaries[1], Bytes(11, 'x'));
    if (c.left == Left::a_final) write_file(downloads / finals[0], text);
    write_file(downloads / "Own.txt", Bytes{'m', 'i', 'n', 'e'});
    leave_record("placing-AAAAAAAAAAAA", record);
    RemountedFiles now;
    now.folder = downloads;
    now.played = c.now;
    shared.files = &now;

    testing::as_at_a_new_start(shared);
    EXPECT_EQ(first_sweep(), c.sets ? Leftovers{.found = true} : (Leftovers{.found = true, .parts_left = true}));
    std::set<std::string> left = {"Own.txt"};
    if (!c.sets && c.left == Left::a_final) left.insert("Mum.txt");
    if (!c.sets && c.left == Left::a_temporary) left.insert(".tarnik-import-t1.part");
    EXPECT_EQ(test_support::entry_names(downloads), left);
    EXPECT_EQ(records_in(work).size(), c.sets ? 0u : 1u);
    start_again(downloads);
  }
}

// A folder's facts as the system gives them: its device and inode as stat tells them, the id and
// kind as statfs does (checked against stat(1), which we did not write), and a root only where a
// file system is mounted.
TEST(FolderFacts, AreTheSystemsOwn) {
  const TempDir dir;
  auto facts = core::platform::folder_facts(dir.path);
  ASSERT_TRUE(facts) << facts.error().message();
  EXPECT_EQ(facts->device, identity(dir.path).device);
  EXPECT_EQ(facts->inode, identity(dir.path).inode);
  EXPECT_FALSE(facts->root);
  const std::string quoted = "'" + dir.path.string() + "'";
  EXPECT_EQ(test_support::command_output("stat -f -c %t " + quoted), fmt::format("{:x}\n", facts->file_system_kind));
  // stat(1) shows the id's two words the other way round.
  const std::uint64_t id = facts->file_system_id;
  EXPECT_EQ(test_support::command_output("stat -f -c %i " + quoted), fmt::format("{:x}\n", id >> 32 | id << 32));
  auto root = core::platform::folder_facts("/");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->root);
  auto proc = core::platform::folder_facts("/proc");
  ASSERT_TRUE(proc);
  EXPECT_TRUE(proc->root);
  EXPECT_EQ(core::platform::folder_facts(dir.path / "none").error(), std::errc::no_such_file_or_directory);
  write_file(dir.path / "file", Bytes{1});
  EXPECT_EQ(core::platform::folder_facts(dir.path / "file").error(), std::errc::not_a_directory);
}

// A placing that failed and could not undo itself, whose record the end of its run kept too: the
// page of that run heard it fail, so no later start tells of it, whether it keeps the record again
// or finishes it. The same for a removal a clean-up could not finish.
TEST_F(PlacingFixture, ARecordTheEndOfARunKeptIsNeverToldAgain) {
  const Bytes bytes(100, 'a');
  for (const PlacingKind kind : {PlacingKind::export_files, PlacingKind::copy}) {
    SCOPED_TRACE(kind == PlacingKind::copy ? "a copy" : "an export");
    const fs::path folder = kind == PlacingKind::copy ? picked : downloads;
    core::platform::testing::FaultyFiles files;
    files.exclusive_rename = {EIO, 2};  // the second placing fails
    files.remove_fault.error = EBUSY;   // and nothing can be removed
    shared.files = &files;
    {
      WorkAreaRecord record(shared, kind);
      ASSERT_FALSE(transcript::write_no_clobber(folder, mum_files(bytes), files, nullptr, &record));
    }
    sweep_work_area(shared);
    ASSERT_EQ(records_in(work).size(), 1u);
    testing::as_at_a_new_start(shared);
    EXPECT_EQ(first_sweep(), Leftovers{});  // kept again
    files.remove_fault.error = 0;
    testing::as_at_a_new_start(shared);
    EXPECT_EQ(first_sweep(), Leftovers{});  // finished
    EXPECT_EQ(test_support::entry_names(folder), std::set<std::string>{});
    EXPECT_EQ(records_in(work), std::set<std::string>{});
    start_again(folder);
  }

  // A clean-up of this run that could not remove its file.
  testing::as_at_a_new_start(shared);
  write_file(downloads / "Ann.txt", bytes);
  core::platform::testing::FaultyFiles files;
  files.remove_fault.error = EBUSY;
  shared.files = &files;
  std::string name;
  {
    WorkAreaRecord record(shared, PlacingKind::removal);
    name = record.path().filename().string();
    ASSERT_TRUE(record.record_removal(
        {{downloads / "Ann.txt", identity(downloads / "Ann.txt"), core::sha256_hex(bytes).value()}}));
  }
  sweep_work_area(shared);
  EXPECT_NE(test_support::text_of(work / name).find("\nsaid\n"), std::string::npos);
  files.remove_fault.error = 0;
  testing::as_at_a_new_start(shared);
  EXPECT_EQ(first_sweep(), Leftovers{});
  EXPECT_EQ(test_support::entry_names(downloads), std::set<std::string>{});
  EXPECT_EQ(records_in(work), std::set<std::string>{});
  shared.files = &core::platform::system_file_system();
}

// An exit sweep that runs before this run's first sweep has finished (the window closed while the
// page loaded) leaves what an earlier run left to the next start, which tells of it: an export
// whose folder is away, a copy cut short whose folder is there, a marker with a partial file. A
// record of this run is noted, as its page heard its placing fail: no start tells of it. Once the
// first sweep has finished, the exit sweep takes whatever is there.
TEST_F(PlacingFixture, AnExitSweepBeforeTheFirstLeavesAnEarlierRunsLeftoversToTheNextStart) {
  const fs::path elsewhere = dir.path / "elsewhere";
  const fs::path marker = work / kMakingFilesMarker;
  const Bytes bytes(100, 'a');
  core::platform::testing::FaultyFiles failing;
  struct Row {
    const char* what;
    std::function<void()> earlier_run;  // what a run that did not end cleanly left
    std::function<void()> this_run;     // before its exit sweep
    Leftovers next_start;
    std::set<std::string> downloads_after, picked_after, elsewhere_after;
    std::size_t records_after;
  };
  const std::set<std::string> cut = {".tarnik-import-t1.part", ".tarnik-import-t2.part", "Mum.txt"};
  const Row rows[] = {
      {"an earlier run's export, its folder away",
       [&] {
         leave_cut_export(downloads, 1);
         fs::rename(downloads, elsewhere);
       },
       {}, {.found = true, .parts_left = true}, {}, {}, cut, 1},
      {"an earlier run's copy cut short, its folder there", [&] { leave_set(picked, PlacingKind::copy, 2); }, {},
       {.found = true}, {}, {}, {}, 0},
      {"an earlier run's marker and partial file",
       [&] {
         write_file(marker, Bytes{});
         write_file(downloads / ".tarnik-import-Qw3rTy.part", bytes);
       },
       {}, {.found = true}, {}, {}, {}, 0},
      {"this run's export that failed and could not undo itself", {},
       [&] {
         failing.exclusive_rename = {EIO, 2};  // the second placing fails
         failing.remove_fault.error = EBUSY;   // and nothing can be removed
         shared.files = &failing;
         WorkAreaRecord record(shared, PlacingKind::export_files);
         ASSERT_FALSE(transcript::write_no_clobber(downloads, mum_files(bytes), failing, nullptr, &record));
       },
       {}, {}, {}, {}, 0},
      {"an earlier run's export, told by this run's first sweep, its folder back by its end",
       [&] {
         leave_cut_export(downloads, 1);
         fs::rename(downloads, elsewhere);
       },
       [&] {
         EXPECT_EQ(first_sweep(), (Leftovers{.found = true, .parts_left = true}));
         fs::rename(elsewhere, downloads);
       },
       {}, {}, {}, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::create_directories(work);  // an exit sweep takes it away once it is empty
    if (row.earlier_run) row.earlier_run();
    testing::as_at_a_new_start(shared);
    if (row.this_run) row.this_run();
    sweep_work_area(shared);
    shared.files = &core::platform::system_file_system();

    testing::as_at_a_new_start(shared);
    EXPECT_EQ(first_sweep(), row.next_start);
    EXPECT_EQ(test_support::entry_names(downloads), row.downloads_after);
    EXPECT_EQ(test_support::entry_names(picked), row.picked_after);
    EXPECT_EQ(test_support::entry_names(elsewhere), row.elsewhere_after);
    EXPECT_EQ(records_in(work).size(), row.records_after);
    EXPECT_FALSE(fs::exists(marker));
    fs::remove_all(elsewhere);
    fs::remove(marker);
    start_again(picked);
    start_again(downloads);
  }
}

// An export cut short left a temporary file in Downloads that cannot be removed (made immutable, or
// on a share whose server refuses the delete). The start after the cut tells of it once; the starts
// after later clean quits are silent, and the marker stays while the file does; once it can go, its
// record finishes, silently, and the marker goes with it. Also when the record reaches Downloads by
// another path. A partial file that no record names is told as ever, even one a record names in a
// folder that holds no such file.
TEST_F(PlacingFixture, ARecordsTemporaryFileIsLeftToItsRecordByThePartialFileSweeps) {
  const fs::path marker = work / kMakingFilesMarker;
  const fs::path linked = dir.path / "linked";
  fs::create_directory_symlink(downloads, linked);
  for (const fs::path& folder : {downloads, linked}) {
    SCOPED_TRACE(folder == downloads ? "the record's folder is Downloads" : "the record reaches Downloads by a link");
    leave_cut_export(folder, 1);
    write_file(marker, Bytes{});
    RefusingFiles files;
    files.refused = ".tarnik-import-t1.part";
    for (int start = 0; start < 3; ++start) {
      SCOPED_TRACE("start " + std::to_string(start + 1));
      testing::as_at_a_new_start(shared);
      shared.files = &files;
      EXPECT_EQ(first_sweep(), (start == 0 ? Leftovers{.found = true, .parts_left = true} : Leftovers{}));
      EXPECT_EQ(test_support::entry_names(downloads), std::set<std::string>{".tarnik-import-t1.part"});
      EXPECT_TRUE(fs::exists(marker));
      EXPECT_EQ(records_in(work).size(), 1u);
      sweep_work_area(shared);  // a clean quit
      EXPECT_TRUE(fs::exists(marker));
    }
    testing::as_at_a_new_start(shared);
    shared.files = &core::platform::system_file_system();
    EXPECT_EQ(first_sweep(), Leftovers{});
    EXPECT_EQ(test_support::entry_names(downloads), std::set<std::string>{});
    EXPECT_EQ(records_in(work), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(marker));
  }

  for (const bool named_elsewhere : {false, true}) {
    SCOPED_TRACE(named_elsewhere ? "a record names it in a folder away" : "no record names it");
    if (named_elsewhere)
      leave_record("placing-CCCCCCCCCCCC",
                   {PlacingKind::copy, dir.path / "away", {dir.path / "away" / ".tarnik-import-Qw3rTy.part"}, {}});
    write_file(marker, Bytes{});
    write_file(downloads / ".tarnik-import-Qw3rTy.part", Bytes{'x'});
    testing::as_at_a_new_start(shared);
    EXPECT_EQ(first_sweep(), (Leftovers{.found = true}));
    EXPECT_EQ(test_support::entry_names(downloads), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(records_in(work).size(), named_elsewhere ? 1u : 0u);
    start_again(downloads);
  }
}

// A file is removed only while its name stands for the bytes read: one renamed over with other bytes
// after the open, or appended to once the read has begun, is another file, left where it is; the
// removal is done with it all the same.
TEST_F(PlacingFixture, AFileIsRemovedOnlyWhileItsNameStandsForTheBytesRead) {
  const Bytes bytes(100, 'a');
  const fs::path path = downloads / "Mum.txt";
  struct ChangingFiles : core::platform::testing::FaultyFiles {
    std::function<void()> after_open, at_look_after_read;
    int looks = 0;
    Expected<core::platform::FileDescriptor, std::error_code> open_for_reading(const fs::path& p,
                                                                              core::platform::Follow follow) override {
      auto opened = FaultyFiles::open_for_reading(p, follow);
      if (auto change = std::exchange(after_open, nullptr)) change();
      return opened;
    }
    Expected<core::platform::EntryFacts, std::error_code> entry_facts(const fs::path& p,
                                                                      core::platform::Follow follow) override {
      if (++looks == 2)
        if (auto change = std::exchange(at_look_after_read, nullptr)) change();
      return FaultyFiles::entry_facts(p, follow);
    }
  };
  struct Change {
    const char* what;
    std::function<void(ChangingFiles&)> arrange;
    std::optional<Bytes> left;  // what stands under the name afterwards
  };
  const Bytes other(100, 'b'), appended = [&] {
    Bytes longer = bytes;
    longer.push_back('!');
    return longer;
  }();
  const Change changes[] = {
      {"unchanged", [](ChangingFiles&) {}, std::nullopt},
      {"renamed over with other bytes after the open",
       [&](ChangingFiles& f) {
         f.after_open = [&] {
           write_file(dir.path / "saved.txt", other);
           fs::rename(dir.path / "saved.txt", path);
         };
       },
       other},
      {"appended to after the read began",
       [&](ChangingFiles& f) {
         f.at_look_after_read = [&] {
           std::FILE* file = std::fopen(path.c_str(), "ab");
           ASSERT_NE(file, nullptr);
           std::fputc('!', file);
           std::fclose(file);
         };
       },
       appended},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    write_file(path, bytes);
    const RecordedFile made{path, identity(path), core::sha256_hex(bytes).value()};
    ChangingFiles files;
    change.arrange(files);
    EXPECT_TRUE(remove_files_as_made(files, {made}));
    if (change.left) EXPECT_EQ(read_file(path), *change.left);
    else EXPECT_FALSE(fs::exists(path));
    fs::remove(path);
  }
}

// What is measured is what was opened: a name given to a named pipe or a link between the look and
// the open is not read.
TEST_F(PlacingFixture, TheAsMadeTestReadsOnlyThePlainFileItOpened) {
  const Bytes bytes(100, 'a');
  const fs::path path = downloads / "Mum.txt";
  write_file(path, bytes);
  const RecordedFile made{path, identity(path), core::sha256_hex(bytes).value()};
  struct SwappingFiles : core::platform::testing::FaultyFiles {
    std::function<void()> at_open;
    Expected<core::platform::FileDescriptor, std::error_code> open_for_reading(const fs::path& p,
                                                                              core::platform::Follow follow) override {
      if (auto swap = std::exchange(at_open, nullptr)) swap();
      return FaultyFiles::open_for_reading(p, follow);
    }
  };
  const fs::path elsewhere = dir.path / "elsewhere.txt";
  write_file(elsewhere, bytes);  // the same bytes, somewhere else
  struct Swap {
    const char* what;
    std::function<void()> swap;
    Standing standing;
  };
  const Swap swaps[] = {
      {"nothing swapped", [] {}, Standing::as_made},
      {"a named pipe", [&] { fs::remove(path); ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, Standing::other},
      {"a link to a file of the same bytes", [&] { fs::remove(path); fs::create_symlink(elsewhere, path); },
       Standing::other},
      {"removed", [&] { fs::remove(path); }, Standing::gone},
  };
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.what);
    SwappingFiles files;
    files.at_open = swap.swap;
    EXPECT_EQ(standing_of(files, path, made), swap.standing);
    fs::remove(path);
    write_file(path, bytes);
  }
}

}  // namespace
}  // namespace tarnik::session
