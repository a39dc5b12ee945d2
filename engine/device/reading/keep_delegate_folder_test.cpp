#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "engine/core/async/time.hpp"
#include "tests/support/faulty_files.hpp"
#include "engine/device-link/backup_loop.hpp"
#include "engine/device-link/default_file_operations.hpp"
#include "engine/device/reading/keep_delegate.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/scripted_phone.hpp"
#include "tests/support/source_paths.hpp"

namespace tarnik::device {
namespace {

namespace fs = std::filesystem;
using core::plist::Array;
using core::plist::Dictionary;
using core::plist::Value;
using link::FolderEntry;
using link::LinkError;
using test_support::Bytes;
using test_support::PhoneScript;
using test_support::ScriptedPhone;
using test_support::UploadStream;
using test_support::run_task;
using Done = Expected<void, LinkError>;

constexpr char kUdid[] = "00008030-ab";

kept::CopyKey test_key() {
  std::array<std::uint8_t, kept::CopyKey::kSize> bytes{};
  bytes.fill(0x5a);
  return kept::CopyKey(bytes);
}

Value message(std::initializer_list<Value> elements) { return Value(Array(elements)); }

Dictionary dict(std::initializer_list<std::pair<std::string, Value>> entries) {
  Dictionary out;
  for (const auto& [key, value] : entries) out.insert(key, value);
  return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string detail_of(const Done& result) {
  if (result) return "success";
  const auto* internal = result.error().get<LinkError::InternalError>();
  return internal ? internal->detail : result.error().text();
}

// Every entry under `folder` (links not followed) as "path" for a file, "path/" for a folder and
// "path -> target" for a link, with each file's content, so two looks can be compared.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(folder))) return out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(folder).string();
    if (it->is_symlink()) out[name + " -> " + fs::read_symlink(it->path()).string()] = "";
    else if (it->is_directory()) out[name + "/"] = "";
    else {
      auto bytes = test_support::read_file(it->path());
      out[name] = std::string(bytes.begin(), bytes.end());
    }
  }
  return out;
}

// One reading's delegate over a run folder of its own. Uploads go through the delegate's own
// create_for_write and file_finished, and the tap is fed each upload's bytes as the service stream
// would carry them, so the delegate sees every file's end.
struct Reading {
  test_support::TempDir tmp;
  fs::path run = tmp.path / "run";
  std::shared_ptr<TapState> tap = std::make_shared<TapState>();
  std::optional<ProgressReceiver> progress;
  std::unique_ptr<KeepDelegate> delegate;
  KeepList keep_list;
  std::string messages_key;

  Reading() {
    fs::create_directories(run);
    keep_list = *build_keep_list(false);
    for (const auto& [key, entry] : keep_list)
      if (entry.item == 0) messages_key = key;
    KeepDelegateOptions options;
    options.keep_list = keep_list;
    options.free_space = free_space;
    options.create_file = create_file;
    auto [sender, receiver] = core::async::unbounded_channel<ProgressEvent>();
    progress.emplace(std::move(receiver));
    delegate = new_keep_delegate(run, kUdid, test_key(), std::move(options), tap, std::move(sender));
  }

  fs::path at(std::string_view relative) const { return link::join_device_path(run / kUdid, relative); }

  // Starts the upload of `relative` with `content`; the writer is returned open.
  std::unique_ptr<link::ByteWriter> start(std::string_view relative, std::string_view content) {
    auto created = run_task(link::default_create_folder(at(relative).parent_path()));
    EXPECT_TRUE(created) << created.error().text();
    auto writer = run_task(delegate->create_for_write(at(relative)));
    EXPECT_TRUE(writer) << writer.error().text();
    if (!writer) return nullptr;
    if (!content.empty()) {
      EXPECT_TRUE((*writer)->write(bytes_of(content)));
    }
    return std::move(*writer);
  }
  // Ends an upload as the phone does: the end record on the stream, then file_finished.
  void finish(std::string_view relative, std::unique_ptr<link::ByteWriter> writer, std::string_view content) {
    const std::string device_path = std::string(kUdid) + "/" + std::string(relative);
    UploadStream stream;
    stream.file(device_path);
    if (!content.empty()) stream.data(content);
    stream.done().end();
    tap->feed(test_support::dl_frame(message({"DLMessageUploadFiles", Dictionary(), 10.0, 1000})));
    tap->feed(stream.bytes());
    delegate->file_finished(device_path);
    writer.reset();
  }
  void upload(std::string_view relative, std::string_view content) {
    finish(relative, start(relative, content), content);
  }

  std::vector<FolderEntry> list(std::string_view relative) {
    auto listed = run_task(delegate->list_folder(at(relative)));
    EXPECT_TRUE(listed) << relative << ": " << listed.error().text();
    return listed ? *listed : std::vector<FolderEntry>{};
  }
  Expected<std::string, LinkError> read_back(std::string_view relative) {
    auto reader = run_task(delegate->open_for_read(at(relative)));
    if (!reader) return unexpected(reader.error());
    std::string out;
    std::array<std::uint8_t, 7> buffer;  // small, so the reader is asked many times
    for (;;) {
      auto got = (*reader)->read(buffer);
      if (!got) return unexpected(LinkError(LinkError::InternalError{got.error().text()}));
      if (*got == 0) return out;
      out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
  }
  bool exists(std::string_view relative) { return run_task(delegate->item_exists(at(relative))); }
  Done remove(std::string_view relative) { return run_task(delegate->remove_item(at(relative))); }
  Done move(std::string_view from, std::string_view to) {
    return run_task(delegate->move_item(at(from), at(to)));
  }
  Done copy(std::string_view from, std::string_view to) {
    return run_task(delegate->copy_item(at(from), at(to)));
  }
};

struct Listed {
  std::string name;
  char type;  // 'f' file, 'd' folder, '?' neither
  std::uint64_t size;
  bool operator==(const Listed&) const = default;
};
void PrintTo(const Listed& l, std::ostream* os) { *os << l.name << "/" << l.type << "/" << l.size; }

std::vector<Listed> brief(const std::vector<FolderEntry>& entries) {
  std::vector<Listed> out;
  // A real folder's size is the file system's own business.
  for (const auto& e : entries) out.push_back({e.name, e.is_folder ? 'd' : e.is_file ? 'f' : '?', e.is_folder ? 0 : e.size});
  return out;
}
std::vector<Listed> sorted(std::vector<Listed> listed) {
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return listed;
}

// V/ exists only in the virtual folder; D/ is on disk with a kept messages database still being
// written, real entries, and virtual files beside them.
struct MixedReading : Reading {
  std::unique_ptr<link::ByteWriter> messages;
  MixedReading() {
    for (auto [path, content] : {std::pair{"V/aa/one", "12345"}, {"V/aa/two", ""}, {"V/bb/deep/three", "xyz"},
                                 {"V/x", "a"}, {"V/x/y", "bb"}, {"D/v0", "1234567"}, {"D/aa/v1", "1"},
                                 {"D/bb/v2", "22"}})
      upload(path, content);
    fs::remove_all(at("V"));  // the folders made for the uploads: V stays virtual only
    fs::remove_all(at("D/aa"));
    test_support::write_file(at("D/real.txt"), bytes_of("hello"));
    fs::create_directories(at("D/sub"));
    messages = start("D/" + messages_key, std::string(40, 's'));
  }
};

TEST(KeepDelegateFolder, ExistsAndIsFolderFromTheDiskAndTheVirtualFolder) {
  MixedReading r;
  const struct {
    const char* path;
    bool exists;
    bool folder;
  } cases[] = {
      {"V", true, true},         // above virtual folders, nothing on disk
      {"V/aa", true, true},      {"V/bb", true, true},  {"V/aa/one", true, false},
      {"V/x", true, false},      // a virtual file that is also a virtual folder's path: the disk answers
      {"V/x/y", true, false},    {"V/none", false, false}, {"V/aa/one/below", false, false},
      {"D", true, true},         {"D/real.txt", true, false}, {"D/sub", true, true},
      {"D/aa", true, true},      {"D/v0", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(r.exists(c.path), c.exists);
    EXPECT_EQ(run_task(r.delegate->is_folder(r.at(c.path))), c.folder);
  }
  // Whatever the disk holds.
  EXPECT_EQ(r.delegate->free_disk_space(r.delegate->backup_folder()), 4'398'046'511'104u);
  EXPECT_EQ(r.delegate->free_disk_space("/nowhere"), 4'398'046'511'104u);
}

TEST(KeepDelegateFolder, ListingsMergeRealAndVirtualEntries) {
  MixedReading r;
  const auto before = std::chrono::system_clock::now();
  auto aa = r.list("V/aa");
  const auto after = std::chrono::system_clock::now();
  // A folder that is not on disk lists its virtual files alone, in name order, stamped now.
  EXPECT_EQ(brief(aa), (std::vector<Listed>{{"one", 'f', 5}, {"two", 'f', 0}}));
  for (const auto& entry : aa) {
    ASSERT_TRUE(entry.modified);
    EXPECT_GE(entry.modified->seconds, std::chrono::system_clock::to_time_t(before) - 1);
    EXPECT_LE(entry.modified->seconds, std::chrono::system_clock::to_time_t(after) + 1);
  }
  // Its own virtual files first, then each first-level virtual folder once ("x" is a file already).
  auto v = brief(r.list("V"));
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], (Listed{"x", 'f', 1}));
  EXPECT_EQ(sorted({v[1], v[2]}), (std::vector<Listed>{{"aa", 'd', 0}, {"bb", 'd', 0}}));
  EXPECT_FALSE(r.list("V")[1].modified);

  // Real entries first, in the disk's order; the kept database shows the plaintext bytes received so
  // far; then the virtual file; then "aa", but not "bb", which is on disk.
  auto d = brief(r.list("D"));
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(sorted({d.begin(), d.begin() + 4}),
            (std::vector<Listed>{{r.messages_key, 'f', 40}, {"bb", 'd', 0}, {"real.txt", 'f', 5}, {"sub", 'd', 0}}));
  EXPECT_EQ(d[4], (Listed{"v0", 'f', 7}));
  EXPECT_EQ(d[5], (Listed{"aa", 'd', 0}));

  auto missing = run_task(r.delegate->list_folder(r.at("V/none")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().get<LinkError::InternalError>()->detail, "No such file or directory (os error 2)");
  auto file = run_task(r.delegate->list_folder(r.at("D/real.txt")));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().get<LinkError::InternalError>()->detail, "Not a directory (os error 20)");

  r.finish("D/" + r.messages_key, std::move(r.messages), std::string(40, 's'));
  auto summary = finish_delegate(std::move(r.delegate));
  EXPECT_EQ(summary.counters.listings, 4u);  // the failed ones are not answered
  EXPECT_EQ(summary.counters.virtual_listed, 2u + 3u + 3u + 2u);
}

TEST(KeepDelegateFolder, OnlySealedKeptFilesAreReadBackAsTheirPlaintext) {
  MixedReading r;
  const std::string manifest = "the index database, longer than the small reads: 0123456789";
  r.upload("Manifest.db", manifest);
  EXPECT_EQ(r.read_back("Manifest.db").value_or("failed"), manifest);
  EXPECT_NE(test_support::read_file(r.at("Manifest.db")), bytes_of(manifest));  // sealed on disk

  for (const char* path : {"V/aa/one", "D/v0", "D/real.txt", "nothing", ""}) {
    SCOPED_TRACE(path);
    auto read = r.read_back(path);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is<LinkError::NotFound>());
  }
  auto writing = r.read_back("D/" + r.messages_key);
  ASSERT_FALSE(writing);
  EXPECT_TRUE(writing.error().is<LinkError::NotFound>());
  // A sealed kept file that no longer opens under the key.
  r.upload("Status.plist", "status");
  test_support::write_file(r.at("Status.plist"), bytes_of("not a kept file"));
  auto damaged = r.read_back("Status.plist");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().is<LinkError::NotFound>());

  r.finish("D/" + r.messages_key, std::move(r.messages), std::string(40, 's'));
  EXPECT_EQ(finish_delegate(std::move(r.delegate)).counters.read_back, 2u);
}

TEST(KeepDelegateFolder, RemovalsEndWritesAndNeverFollowALink) {
  MixedReading r;
  // A kept file still being written is ended as failed, then removed.
  ASSERT_EQ(detail_of(r.remove("D/" + r.messages_key)), "success");
  EXPECT_FALSE(fs::exists(r.at("D/" + r.messages_key)));
  EXPECT_FALSE(r.messages->write(bytes_of("more")));
  // Virtual entries go with nothing on disk; a folder takes everything below it.
  EXPECT_EQ(detail_of(r.remove("V/aa")), "success");
  EXPECT_FALSE(r.exists("V/aa/one"));
  EXPECT_TRUE(r.exists("V/bb/deep/three"));
  EXPECT_EQ(detail_of(r.remove("D")), "success");
  EXPECT_FALSE(r.exists("D/aa/v1"));
  EXPECT_FALSE(fs::exists(r.at("D")));
  EXPECT_EQ(detail_of(r.remove("nothing")), "No such file or directory (os error 2)");
  // The run folder itself stays whatever a path says.
  EXPECT_EQ(detail_of(run_task(r.delegate->remove_item(r.run))), "the run folder itself is never removed");

  // Links planted in the run folder are removed as links: what they point to stays.
  const fs::path outside = r.tmp.path / "outside";
  fs::create_directories(outside / "inner");
  test_support::write_file(outside / "inner/keep.txt", bytes_of("keep"));
  fs::create_directory_symlink(outside, r.at("link"));
  fs::create_directories(r.at("L"));
  fs::create_directory_symlink(outside / "inner", r.at("L/inner"));
  fs::create_symlink(outside / "missing", r.at("dangling"));
  const auto outside_before = tree_of(outside);
  for (const char* path : {"link", "L", "dangling"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(detail_of(r.remove(path)), "success");
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.at(path))));
  }
  EXPECT_EQ(tree_of(outside), outside_before);

  auto summary = finish_delegate(std::move(r.delegate));
  EXPECT_EQ(summary.failed, (std::vector<FailedKeep>{{"D/" + r.messages_key, 2, std::nullopt}}));
  EXPECT_FALSE(summary.uploads.contains(r.at("D/" + r.messages_key)));
  auto arrived = std::find_if(summary.arrived.begin(), summary.arrived.end(),
                              [&](const ArrivedCopy& a) { return a.key == r.messages_key; });
  ASSERT_NE(arrived, summary.arrived.end());
  EXPECT_EQ(arrived->end_code, std::optional<std::uint8_t>(2));
  EXPECT_FALSE(arrived->complete);
}

// Folders are made below the run folder only: once the run folder is gone (its reading stopped
// while a disk job still ran), neither a folder nor a copy's destination brings it back.
TEST(KeepDelegateFolder, FoldersAreMadeBelowTheRunFolderAndNeverMakeItAgain) {
  Reading r;
  auto create = [&](const fs::path& path) { return detail_of(run_task(r.delegate->create_folder(path))); };
  EXPECT_EQ(create(r.at("a/b/c")), "success");
  EXPECT_TRUE(fs::is_directory(r.at("a/b/c")));
  EXPECT_EQ(create(r.at("a/b")), "success");  // one that is there already
  EXPECT_EQ(create(r.run), "success");
  test_support::write_file(r.at("a/file"), bytes_of("x"));
  EXPECT_EQ(create(r.at("a/file/d")), "Not a directory (os error 20)");
  EXPECT_EQ(create(r.at("a/file")), "File exists (os error 17)");
  EXPECT_EQ(create(r.tmp.path / "beside"), "a folder outside the run folder");
  EXPECT_FALSE(fs::exists(r.tmp.path / "beside"));

  fs::remove_all(r.run);
  EXPECT_EQ(create(r.at("e/f")), "No such file or directory (os error 2)");
  test_support::write_file(r.tmp.path / "source", bytes_of("y"));
  auto copied = run_task(r.delegate->copy_item(r.tmp.path / "source", r.at("g/h")));
  EXPECT_EQ(detail_of(copied), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(r.run));
}

TEST(KeepDelegateFolder, MovesReKeyVirtualEntriesAndRecords) {
  MixedReading r;
  // A virtual folder moves with all its files, which then list, exist and are removed there.
  ASSERT_EQ(detail_of(r.move("V/aa", "W/aa")), "success");
  EXPECT_FALSE(r.exists("V/aa"));
  EXPECT_EQ(brief(r.list("W/aa")), (std::vector<Listed>{{"one", 'f', 5}, {"two", 'f', 0}}));
  ASSERT_EQ(detail_of(r.move("V/x", "V/z")), "success");  // one virtual file
  EXPECT_EQ(brief(r.list("V/x")), (std::vector<Listed>{{"y", 'f', 2}}));
  EXPECT_EQ(brief(r.list("V")).front(), (Listed{"z", 'f', 1}));
  EXPECT_EQ(detail_of(r.move("nothing", "elsewhere")), "success");  // counted as a missing source
  EXPECT_EQ(detail_of(r.remove("W/aa")), "success");
  EXPECT_FALSE(r.exists("W"));

  // On disk: a folder onto itself changes nothing; into or onto its own folder fails first.
  const auto before = tree_of(r.run);
  EXPECT_EQ(detail_of(r.move("D", "D")), "success");
  EXPECT_EQ(detail_of(r.move("D", "D/sub/D")), "a move into or onto its own folder");
  EXPECT_EQ(detail_of(r.move("D/sub", "D")), "a move into or onto its own folder");
  EXPECT_EQ(tree_of(r.run), before);

  // A snapshot moves into place over an older folder: kept records and virtual files follow it.
  r.upload("Snapshot/Manifest.db", "index");
  r.upload("Snapshot/ab/dropped", "123");
  fs::create_directories(r.at("Final"));
  test_support::write_file(r.at("Final/old.txt"), bytes_of("old"));
  ASSERT_EQ(detail_of(r.move("Snapshot", "Final")), "success");
  EXPECT_EQ(r.read_back("Final/Manifest.db").value_or("failed"), "index");
  EXPECT_FALSE(r.read_back("Snapshot/Manifest.db"));
  EXPECT_EQ(brief(r.list("Final/ab")), (std::vector<Listed>{{"dropped", 'f', 3}}));
  EXPECT_FALSE(fs::exists(r.at("Final/old.txt")));
  EXPECT_FALSE(r.exists("Snapshot"));

  // Moving the kept file still being written ends it; the record moves as failed.
  ASSERT_EQ(detail_of(r.move("D", "E")), "success");
  EXPECT_TRUE(r.exists("E/aa/v1"));
  EXPECT_FALSE(r.messages->write(bytes_of("more")));

  auto summary = finish_delegate(std::move(r.delegate));
  EXPECT_EQ(summary.counters.virtual_moved, 3u);
  EXPECT_EQ(summary.counters.missing_sources, 1u);
  EXPECT_EQ(summary.failed, (std::vector<FailedKeep>{{"D/" + r.messages_key, 2, std::nullopt}}));
  ASSERT_TRUE(summary.uploads.contains(r.at("E/" + r.messages_key)));
  EXPECT_EQ(summary.uploads.at(r.at("E/" + r.messages_key)).outcome, UploadOutcome::Failed);
  EXPECT_EQ(summary.uploads.at(r.at("E/" + r.messages_key)).received, 40u);
  EXPECT_EQ(summary.uploads.at(r.at("Final/Manifest.db")).outcome, UploadOutcome::Sealed);
}

TEST(KeepDelegateFolder, CopiesTakeSizesAndRecordsAndNeverRunAway) {
  MixedReading r;
  // A virtual file's copy keeps the size of the moment; the source still grows.
  auto growing = r.start("V/grow", "abc");
  ASSERT_EQ(detail_of(r.copy("V/grow", "V/copy")), "success");
  ASSERT_TRUE(growing->write(bytes_of("defg")));
  r.finish("V/grow", std::move(growing), "abcdefg");
  ASSERT_EQ(detail_of(r.copy("V/aa", "C/aa")), "success");
  EXPECT_EQ(brief(r.list("C/aa")), (std::vector<Listed>{{"one", 'f', 5}, {"two", 'f', 0}}));
  EXPECT_EQ(detail_of(r.copy("nothing", "elsewhere")), "success");
  auto v = brief(r.list("V"));
  EXPECT_EQ(std::vector<Listed>(v.begin(), v.begin() + 3),
            (std::vector<Listed>{{"copy", 'f', 3}, {"grow", 'f', 7}, {"x", 'f', 1}}));

  // A kept file copied onto itself stays whole.
  r.upload("Manifest.db", "index database");
  const Bytes sealed = test_support::read_file(r.at("Manifest.db"));
  EXPECT_EQ(detail_of(r.copy("Manifest.db", "Manifest.db")), "success");
  EXPECT_EQ(test_support::read_file(r.at("Manifest.db")), sealed);
  EXPECT_EQ(r.read_back("Manifest.db").value_or("failed"), "index database");

  // A folder copied into a folder of its own fails before anything is made.
  r.upload("Snap/Manifest.db", "snapshot index");
  r.upload("Snap/ab/dropped", "1234");
  const auto before = tree_of(r.run);
  EXPECT_EQ(detail_of(r.copy("Snap", "Snap/inner")), "a copy into its own folder");
  EXPECT_EQ(detail_of(r.copy("Snap", "Snap/ab/deeper")), "a copy into its own folder");
  EXPECT_EQ(tree_of(r.run), before);

  // A folder copy takes the kept files with their records and the virtual files with their sizes; a
  // link inside is copied as a link, and what it points to is never read.
  const fs::path outside = r.tmp.path / "outside";
  fs::create_directories(outside);
  test_support::write_file(outside / "secret", bytes_of("not to be copied"));
  fs::create_directory_symlink(outside, r.at("Snap/link"));
  ASSERT_EQ(detail_of(r.copy("Snap", "Copy")), "success");
  EXPECT_EQ(r.read_back("Copy/Manifest.db").value_or("failed"), "snapshot index");
  EXPECT_EQ(r.read_back("Snap/Manifest.db").value_or("failed"), "snapshot index");
  EXPECT_EQ(brief(r.list("Copy/ab")), (std::vector<Listed>{{"dropped", 'f', 4}}));
  EXPECT_TRUE(fs::is_symlink(r.at("Copy/link")));
  EXPECT_EQ(fs::read_symlink(r.at("Copy/link")), outside);
  // A link in the destination's place is not written through.
  fs::create_symlink(outside / "secret", r.at("Copy2"));
  EXPECT_EQ(detail_of(r.copy("Manifest.db", "Copy2")), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(test_support::read_file(outside / "secret"), bytes_of("not to be copied"));

  r.finish("D/" + r.messages_key, std::move(r.messages), std::string(40, 's'));
  auto summary = finish_delegate(std::move(r.delegate));
  EXPECT_EQ(summary.counters.virtual_copied, 1u + 2u);
  EXPECT_EQ(summary.counters.missing_sources, 1u);
  const UploadRecord& original = summary.uploads.at(r.at("Snap/Manifest.db"));
  const UploadRecord& copy = summary.uploads.at(r.at("Copy/Manifest.db"));
  EXPECT_EQ(copy.outcome, UploadOutcome::Sealed);
  EXPECT_EQ(copy.file_id, original.file_id);
  EXPECT_EQ(copy.sha256, original.sha256);
  EXPECT_EQ(copy.file, nullptr);
}

// Runs `task` on a context served by two threads, with a probe that asks the delegate whether a path
// exists 50 ms in: a probe that waited for the task's lock would end only after the task.
struct Timed {
  Done result;
  std::chrono::milliseconds took;
  bool probe_first = false;
};
Timed run_with_probe(Reading& r, core::async::Task<Done> task) {
  asio::io_context context;
  std::optional<Done> result;
  std::atomic<int> order{0};
  int task_place = 0;
  int probe_place = 0;
  const auto start = std::chrono::steady_clock::now();
  auto outer = [&]() -> core::async::Task<void> {
    result.emplace(co_await std::move(task));
    task_place = ++order;
  };
  auto probe = [&]() -> core::async::Task<void> {
    co_await core::async::sleep_for(std::chrono::milliseconds(50));
    (void)co_await r.delegate->item_exists(r.at("V/aa"));
    probe_place = ++order;
  };
  asio::co_spawn(context, outer(), asio::detached);
  asio::co_spawn(context, probe(), asio::detached);
  std::thread helper([&] { context.run(); });
  context.run();
  helper.join();
  return {std::move(*result),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start),
          probe_place < task_place};
}

TEST(KeepDelegateFolder, RefusedRemovalsAndRenamesAreTriedAgain) {
  using core::platform::testing::Fault;
  using core::platform::testing::FaultyFiles;
  const struct {
    const char* name;
    bool rename;  // else a removal
    Fault fault;
    const char* outcome;
    int calls;
    int least_ms;
  } cases[] = {
      {"refused once", false, {EPERM, 1}, "success", 2, 100},
      {"refused every time", false, {EACCES, 0}, "Permission denied (os error 13)", 6, 1500},
      {"another failure", false, {EIO, 0}, "Input/output error (os error 5)", 1, 0},
      {"rename refused once", true, {EPERM, 1}, "success", 2, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MixedReading r;
    FaultyFiles files;
    (c.rename ? files.rename_fault : files.remove_fault) = c.fault;
    r.delegate->use_file_system(files);
    auto timed = c.rename ? run_with_probe(r, r.delegate->move_item(r.at("D/real.txt"), r.at("D/moved.txt")))
                          : run_with_probe(r, r.delegate->remove_item(r.at("D/real.txt")));
    EXPECT_EQ(detail_of(timed.result), c.outcome);
    EXPECT_EQ((c.rename ? files.rename_fault : files.remove_fault).calls, c.calls);
    EXPECT_GE(timed.took.count(), c.least_ms);
    if (c.calls > 1) {
      EXPECT_TRUE(timed.probe_first);  // the waits hold no lock
    }
    const bool done = std::string_view(c.outcome) == "success";
    EXPECT_EQ(fs::exists(r.at("D/real.txt")), !done);
    r.finish("D/" + r.messages_key, std::move(r.messages), std::string(40, 's'));
  }
}

// --- Through the message loop, against the scripted phone ---

struct LoopRun {
  Expected<std::optional<Dictionary>, LinkError> result;
  test_support::PhoneTranscript phone;
};

LoopRun run_loop(Reading& r, PhoneScript script) {
  ScriptedPhone phone(std::move(script));
  asio::io_context context;
  auto tapped = std::make_unique<TapStream>(phone.host_stream(context), r.tap);
  link::MobileBackup2Client client{link::DeviceConnection("tarnik-import", std::move(tapped)), 2.1};
  client.connection.set_udid(kUdid);
  auto result = run_task(context, link::request_backup(client, r.run, std::nullopt, std::nullopt, *r.delegate));
  client.connection.take_stream().reset();
  return {std::move(result), phone.finish()};
}

Value backup_request() {
  return message({"DLMessageProcessMessage",
                  dict({{"MessageName", "Backup"}, {"TargetIdentifier", kUdid}, {"SourceIdentifier", kUdid}})});
}
Value final_response() {
  return message({"DLMessageProcessMessage", dict({{"MessageName", "Response"}, {"ErrorCode", 0}})});
}

// The status responses the host sent, as plistlib reads them.
std::vector<nlohmann::json> read_by_plistlib(const test_support::TempDir& tmp,
                                             const test_support::PhoneTranscript& phone) {
  std::string files;
  for (std::size_t i = 0; i < phone.frames.size(); ++i) {
    fs::path file = tmp.path / ("frame" + std::to_string(i));
    test_support::write_file(file, phone.frames[i].body);
    files += " " + file.string();
  }
  std::vector<nlohmann::json> out;
  std::istringstream lines(test_support::command_output(
      "/usr/bin/python3 " + test_support::source_file("engine/device-link/status_oracle.py") + files));
  for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line.substr(line.find(' ') + 1)));
  return out;
}

// A listing as plistlib read it: name -> "type size", and whether every date lies within a minute.
std::map<std::string, std::string> listing_of(const nlohmann::json& status, bool* dates_now = nullptr) {
  std::map<std::string, std::string> out;
  const std::time_t now = std::time(nullptr);
  for (const auto& [name, facts] : status.at(3).items()) {
    const std::string type = facts.at("DLFileType").get<std::string>();
    out[name] = type == "DLFileTypeDirectory" ? type : type + " " + std::to_string(facts.at("DLFileSize").get<std::int64_t>());
    std::tm when{};
    std::sscanf(facts.at("DLFileModificationDate").get<std::string>().c_str(), "%d-%d-%dT%d:%d:%d", &when.tm_year,
                &when.tm_mon, &when.tm_mday, &when.tm_hour, &when.tm_min, &when.tm_sec);
    when.tm_year -= 1900;
    when.tm_mon -= 1;
    if (dates_now && std::abs(std::difftime(timegm(&when), now)) > 60) *dates_now = false;
  }
  return out;
}

TEST(KeepDelegateFolder, ARealisticBackupLeavesOnlyKeptFilesWhereTheyBelong) {
  Reading r;
  const std::string u = kUdid;
  const std::string db_path = "Snapshot/" + r.messages_key.substr(0, 2) + "/" + r.messages_key;
  const std::string messages = "SQLite format 3" + std::string(85, '\x01') + "pages";
  UploadStream upload;
  upload.file(u + "/Snapshot/Manifest.db").data("index database").done();
  upload.file(u + "/" + db_path).data(messages).done();
  upload.file(u + "/Snapshot/Info.plist").data("<plist/>").done();
  upload.file(u + "/Snapshot/ab/ab01").generated(100'000, 16'384, 3).done();
  upload.file(u + "/Snapshot/ab/ab02").data("xy").done();
  upload.end();

  PhoneScript script;
  script.expect(backup_request())
      .send(message({"DLMessageUploadFiles", Dictionary(), 10.0, 1000}))
      .send_upload(upload)
      .expect_status(0, std::nullopt, Dictionary())
      .send(message({"DLMessageGetFreeDiskSpace"}))
      .expect_status(0, std::nullopt, 4'398'046'511'104)
      .send(message({"DLMessageCreateDirectory", u + "/Made/here"}))
      .expect_status(0)
      .send(message({"DLContentsOfDirectory", u + "/Snapshot"}))
      .expect()
      .send(message({"DLContentsOfDirectory", u + "/Snapshot/ab"}))
      .expect()
      .send(message({"DLMessageDownloadFiles", Array{Value(u + "/Snapshot/Manifest.db"), Value(u + "/Snapshot/Info.plist")},
                     Dictionary(), 40.0}))
      .expect_download(std::vector<test_support::DownloadedFile>{
          {u + "/Snapshot/Manifest.db", bytes_of("index database"), {14}, std::nullopt},
          {u + "/Snapshot/Info.plist", {}, {}, "not found"}})
      .expect()
      .send(message({"DLMessageMoveFiles",
                     dict({{u + "/Snapshot/Manifest.db", u + "/Manifest.db"},
                           {u + "/Snapshot/" + r.messages_key.substr(0, 2), u + "/" + r.messages_key.substr(0, 2)},
                           {u + "/Snapshot/ab", u + "/ab"},
                           {u + "/Snapshot/Info.plist", u + "/Info.plist"}}),
                     Dictionary(), 90.0}))
      .expect_status(0, std::nullopt, Dictionary())
      .send(message({"DLMessageRemoveFiles", Array{Value(u + "/Snapshot"), Value(u + "/ab/ab02")}, Dictionary(), 95.0}))
      .expect_status(0, std::nullopt, Dictionary())
      .send(message({"DLContentsOfDirectory", u}))
      .expect()
      .send(final_response());
  auto run = run_loop(r, std::move(script));
  ASSERT_TRUE(run.result) << run.result.error().text();
  EXPECT_EQ(run.phone.mismatches, std::vector<std::string>{});

  auto statuses = read_by_plistlib(r.tmp, run.phone);
  ASSERT_EQ(statuses.size(), 10u);  // the request, then one status per message
  bool dates_now = true;
  EXPECT_EQ(listing_of(statuses[4], &dates_now),
            (std::map<std::string, std::string>{{"Info.plist", "DLFileTypeRegular 8"},
                                                {"Manifest.db", "DLFileTypeRegular 14"},
                                                {r.messages_key.substr(0, 2), "DLFileTypeDirectory"},
                                                {"ab", "DLFileTypeDirectory"}}));
  EXPECT_EQ(listing_of(statuses[5], &dates_now),
            (std::map<std::string, std::string>{{"ab01", "DLFileTypeRegular 100000"}, {"ab02", "DLFileTypeRegular 2"}}));
  EXPECT_EQ(listing_of(statuses[9]),
            (std::map<std::string, std::string>{{"Info.plist", "DLFileTypeRegular 8"},
                                                {"Made", "DLFileTypeDirectory"},
                                                {"Manifest.db", "DLFileTypeRegular 14"},
                                                {r.messages_key.substr(0, 2), "DLFileTypeDirectory"},
                                                {"ab", "DLFileTypeDirectory"}}));
  EXPECT_TRUE(dates_now);

  // The disk holds the kept files and their folders only, and each record followed its file.
  const std::string moved_db = r.messages_key.substr(0, 2) + "/" + r.messages_key;
  EXPECT_EQ(tree_of(r.run).size(), 7u);  // with the folders Made/ and Made/here/
  std::set<std::string> files;
  for (const auto& [name, content] : tree_of(r.run))
    if (name.back() != '/') files.insert(name);
  EXPECT_EQ(files, (std::set<std::string>{u + "/Manifest.db", u + "/" + moved_db}));
  EXPECT_TRUE(r.exists("ab/ab01"));
  EXPECT_FALSE(r.exists("ab/ab02"));
  auto summary = finish_delegate(std::move(r.delegate));
  ASSERT_EQ(summary.uploads.size(), 2u);
  const std::pair<std::string, std::string> kept[] = {{"Manifest.db", "index database"}, {moved_db, messages}};
  for (const auto& [path, content] : kept) {
    SCOPED_TRACE(path);
    const fs::path host = summary.backup_folder / path;
    ASSERT_TRUE(summary.uploads.contains(host));
    EXPECT_EQ(summary.uploads.at(host).outcome, UploadOutcome::Sealed);
    auto reader = kept::open_kept_file(host, test_key());
    ASSERT_TRUE(reader);
    auto plain = kept::read_kept_file(*reader);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->data(), plain->data() + plain->size()), content);
  }
  EXPECT_EQ(summary.counters.read_back, 1u);
  EXPECT_EQ(summary.counters.listings, 3u);
}

// The loop passes over a folder it could not make; a kept file meant for it then fails as not found.
// A folder refused for lack of space or quota is what ends the reading, as a full disk.
TEST(KeepDelegateFolder, AFolderWithoutSpaceEndsTheReadingAsAFullDisk) {
  using core::platform::testing::FaultyFiles;
  const struct {
    const char* name;
    int error;
    KeepFailure failure;
  } cases[] = {
      {"no space", ENOSPC, {KeepFailure::Kind::DiskFull, "No space left on device (os error 28)"}},
      {"no quota left", EDQUOT, {KeepFailure::Kind::DiskFull, "Disk quota exceeded (os error 122)"}},
      {"refused", EACCES, {KeepFailure::Kind::Other, "NotFound: No such file or directory (os error 2)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyFiles files;
    files.make_folder_fault = {c.error, 0};
    Reading r;
    r.delegate->use_file_system(files);
    UploadStream upload;
    upload.file(std::string(kUdid) + "/Snapshot/Manifest.db").data("index database").done();
    upload.end();
    PhoneScript script;
    script.expect(backup_request()).send(message({"DLMessageUploadFiles", Dictionary(), 10.0, 1000})).send_upload(upload);
    auto run = run_loop(r, std::move(script));
    EXPECT_FALSE(run.result);
    EXPECT_GE(files.make_folder_fault.calls, 2);  // the backup folder, then the upload's
    EXPECT_FALSE(fs::exists(r.at("Snapshot")));
    EXPECT_TRUE(r.delegate->failure_signal().try_take());
    auto failure = finish_delegate(std::move(r.delegate)).first_failure;
    EXPECT_EQ(failure, c.failure) << (failure ? failure->text : "no failure");
  }
}

TEST(KeepDelegateFolder, AHostileScriptChangesNothingOutsideTheRunFolder) {
  Reading r;
  const std::string u = kUdid;
  const fs::path outside = r.tmp.path / "outside";
  fs::create_directories(outside / "inner");
  test_support::write_file(outside / "inner/keep.txt", bytes_of("keep"));
  fs::create_directories(r.at("Snapshot"));
  fs::create_directory_symlink(outside, r.at("escape"));
  test_support::write_file(r.at("Snapshot/Manifest.db"), bytes_of("not sealed"));
  auto outside_only = [&] {
    auto tree = tree_of(r.tmp.path);
    std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with("run/") && entry.first != "run/"; });
    return tree;
  };
  const auto around_before = outside_only();

  UploadStream upload;
  upload.file("../../outside/inner/keep.txt").data("overwritten?").done();
  upload.file("../" + u + "/../../../Manifest.db").data("kept at the root").done();
  upload.file("..").data("a name that is no name").done();
  upload.end();
  PhoneScript script;
  script.expect(backup_request())
      .send(message({"DLMessageUploadFiles", Dictionary(), 10.0, 1000}))
      .send_upload(upload)
      .expect()
      .send(message({"DLMessageCopyItem", u + "/escape", u + "/copied-link"}))
      .expect()
      .send(message({"DLMessageCopyItem", u + "/Snapshot", u + "/Snapshot/inner"}))
      .expect_status(-1, std::nullopt, Dictionary())
      .send(message({"DLMessageCopyItem", "../", u + "/all"}))
      .expect_status(-1, std::nullopt, Dictionary())
      .send(message({"DLMessageCopyItem", u + "/Snapshot", "../.."}))
      .expect()
      .send(message({"DLMessageMoveFiles", dict({{u + "/Snapshot", u + "/Snapshot/inner"}, {u, "../"}}), Dictionary(), 20.0}))
      .expect()
      .send(message({"DLMessageMoveFiles", dict({{u + "/escape", u + "/moved-link"}}), Dictionary(), 30.0}))
      .expect()
      .send(message({"DLMessageRemoveFiles", Array{Value(u + "/moved-link"), Value(u + "/copied-link"), Value("../.."), Value("")},
                     Dictionary(), 40.0}))
      .expect()
      .send(final_response());
  auto run = run_loop(r, std::move(script));
  EXPECT_EQ(run.phone.mismatches, std::vector<std::string>{});
  ASSERT_TRUE(run.result) << run.result.error().text();

  EXPECT_EQ(outside_only(), around_before);
  EXPECT_EQ(test_support::read_file(outside / "inner/keep.txt"), bytes_of("keep"));
  EXPECT_TRUE(fs::is_directory(r.run));
  EXPECT_FALSE(fs::exists(fs::symlink_status(r.at("moved-link"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(r.at("copied-link"))));
  EXPECT_FALSE(fs::exists(r.at("Snapshot/inner")));
}

}  // namespace
}  // namespace tarnik::device
