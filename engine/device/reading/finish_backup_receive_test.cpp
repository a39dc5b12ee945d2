// The end of a reading over summaries made by hand, with real kept files on disk: which files stand,
// the needed ones, and the index as PyNaCl reads it.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "engine/device/reading/backup_run.hpp"
#include "engine/device/reading/env_hooks.hpp"
#include "engine/device/reading/finish_backup_receive.hpp"
#include "engine/kept/index_format.hpp"
#include "tests/support/kept_files.hpp"
#include "tests/support/run_task.hpp"

namespace tarnik::device {
namespace {

namespace fs = std::filesystem;
using kept::testing::key_hex;
using kept::testing::oracle;
using kept::testing::pattern;
using test_support::Bytes;
using test_support::run_task;

constexpr char kPhoneUdid[] = "UDID-1";

// A run folder with the kept files a summary names.
struct RunFolder {
  // by_item finds a keep-list entry by its item number, which the tests use to name files: 0 is
  // the messages database, 3 a contacts file, 6 Manifest.db and 9 Manifest.plist.
  RunFolder() {
    summary.backup_folder = run / kPhoneUdid;
    for (const auto& [key, entry] : list) by_item[entry.item] = entry;
  }

  // The host path of a keep-list item at `prefix` in the backup folder ("" or "Snapshot/").
  fs::path host(std::uint8_t item, const std::string& prefix = "") const {
    const KeepEntry& entry = by_item.at(item);
    // An entry with a domain_path lies in a folder named by the first two characters of its key,
    // so a key "abcd" gives "ab/abcd"; the others lie at their key as it stands.
    std::string relative = entry.domain_path ? entry.key.substr(0, 2) + "/" + entry.key : entry.key;
    return summary.backup_folder / (prefix + relative);
  }

  // Seals `content` as a kept file at `path` and records it.
  UploadRecord& add(std::uint8_t item, const fs::path& path, const Bytes& content, std::uint64_t sequence,
                    bool end_seen = true) {
    fs::create_directories(path.parent_path());
    auto fd = create_file(path);
    EXPECT_TRUE(fd);
    auto writer = kept::KeptFileWriter::to_file(std::move(*fd), key);
    EXPECT_TRUE(writer);
    EXPECT_TRUE(writer->write(content));
    auto finished = writer->finish();
    EXPECT_TRUE(finished);
    // Records are held by host path, so a second add at the same path replaces both file and
    // record. The reference lets a test change the outcome afterwards.
    UploadRecord& record = summary.uploads[path];
    record.entry = by_item.at(item);
    record.outcome = UploadOutcome::Sealed;
    record.end_seen = end_seen;
    record.sha256 = finished->sha256;
    record.file_id = finished->file_id;
    record.plain_size = finished->plaintext_length;
    record.stored_size = finished->sealed_length;
    record.sequence = sequence;
    record.received = content.size();
    return record;
  }

  ReadOutcome finish(FinishKind kind, std::optional<std::string> description = std::nullopt,
                     std::uint8_t has_backup_password = kBackupPasswordUnknown) {
    ReadingOptions options;
    options.has_backup_password = has_backup_password;
    ReadingReport report;
    report.received = 77;
    // summary goes in as a copy, so r.summary still holds the records to compare with. key is
    // taken by reference and must live until run_task has brought the result.
    return run_task(finish_backup_receive(report, std::move(description), summary, run, key, options, kind));
  }

  // Members are made in the order they are declared, and run is built from dir.path, so dir must
  // stay above it.
  test_support::TempDir dir;
  fs::path run = dir.path / "run-0000000000000001";
  kept::CopyKey key = kept::testing::test_key(3);
  KeepList list = *build_keep_list(true);
  std::map<std::uint8_t, KeepEntry> by_item;
  ReadingSummary summary;
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(FinishBackupReceive, IndexesTheLaterUploadOfEachFileAndReadsItBack) {
  RunFolder r;
  // The messages database first under Snapshot/, then again in place; a second contacts upload
  // under Snapshot/ made at the same point as the one in place.
  r.add(0, r.host(0, "Snapshot/"), text("old messages"), 1);
  // Sequence 5 beats 1, so this file stands; its length of 40,000 tells it from the 12 bytes of
  // "old messages".
  r.add(0, r.host(0), pattern(40'000), 5);
  r.add(6, r.host(6), text("manifest db"), 2);
  // The end of this file was not seen. A complete reading still takes it, with confirmed false in
  // its entry; an early stop would leave it out.
  r.add(9, r.host(9), text("manifest plist"), 3, false);
  r.add(3, r.host(3), text("contacts in place"), 4);
  // Both contacts files have sequence 4, so the place decides: the one outside Snapshot/ stands,
  // whichever choose_files meets first.
  r.add(3, r.host(3, "Snapshot/"), text("contacts in snapshot"), 4);
  // Neither this upload nor the next is Sealed at the end, so both stay out and four files remain
  // of eight uploads.
  r.add(10, r.host(10), text("status"), 6).outcome = UploadOutcome::Failed;
  r.add(1, r.host(1), text("still writing"), 7).outcome = UploadOutcome::Writing;

  ReadOutcome outcome = r.finish(FinishKind::complete, std::nullopt, kBackupPassword);
  ASSERT_TRUE(std::holds_alternative<ReadFinished>(outcome))
      << (std::holds_alternative<ReadFailed>(outcome) ? std::get<ReadFailed>(outcome).text : "refused");
  const auto& finished = std::get<ReadFinished>(outcome);
  EXPECT_EQ(finished.report.received, 77u);
  EXPECT_EQ(finished.index.fields, (kept::KeptIndexFields{kPhoneUdid, kept::ReadingEnd::Complete, true}));

  const std::string sms = r.by_item.at(0).key, book = r.by_item.at(3).key;
  const std::string sms_path = sms.substr(0, 2) + "/" + sms, book_path = book.substr(0, 2) + "/" + book;
  std::vector<std::string> paths;
  for (const auto& [path, file] : finished.index.files) paths.push_back(path);
  // The order is that of the paths' bytes, with the two key-named ones before "M"; the messages
  // database is Files[1] in the JSON below for the same reason.
  EXPECT_EQ(paths, (std::vector<std::string>{book_path, sms_path, "Manifest.db", "Manifest.plist"}));
  const kept::KeptEntry& messages = finished.index.files.at(sms_path).entry;
  // The hash and file id of the test's own record show that the entry describes the later upload
  // and not the one under Snapshot/.
  const UploadRecord& later = r.summary.uploads.at(r.host(0));
  EXPECT_EQ(messages, (kept::KeptEntry{sms_path, std::string(kPhoneUdid) + "/" + sms_path, sms, kept::FileKind::Messages,
                                       std::string(r.by_item.at(0).label), 40'000, later.sha256, later.file_id, true}));
  EXPECT_EQ(finished.index.files.at(book_path).entry.physical, std::string(kPhoneUdid) + "/" + book_path);
  EXPECT_FALSE(finished.index.files.at("Manifest.plist").entry.confirmed);
  auto whole = kept::read_verified(finished.index, sms_path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(kept::testing::to_bytes(whole->span()), pattern(40'000));

  // PyNaCl reads the same index from the disk.
  auto json = nlohmann::ordered_json::parse(
      oracle("index " + key_hex(r.key) + " " + (r.run / kept::index_format::kFileName).string()));
  EXPECT_EQ(json["Finished"], "complete");
  EXPECT_EQ(json["BackupFolder"], kPhoneUdid);
  EXPECT_EQ(json["AppleEncryptedAtStart"], true);
  ASSERT_EQ(json["Files"].size(), 4u);
  EXPECT_EQ(json["Files"][1]["Path"], sms_path);
  EXPECT_EQ(json["Files"][1]["Name"], sms);
  EXPECT_EQ(json["Files"][1]["Kind"], "messages");
  EXPECT_EQ(json["Files"][1]["Confirmed"], true);
  EXPECT_FALSE(json.contains("Record"));
}

TEST(FinishBackupReceive, TheNeededFilesByKindAndWhatAMissingOneGives) {
  struct Case {
    const char* name;
    FinishKind kind;
    std::vector<std::uint8_t> sealed;  // items sealed with their end seen
    bool messages_end_seen = true;
    std::optional<std::string> description;
    // "refused" stands for ReadDeviceRefused; any other value is the exact text expected in
    // ReadFailed.
    std::optional<std::string> failure;  // none: finished
  };
  // An early stop needs only the messages database, the other kinds all three items. In the fourth
  // row that database is sealed, but with its end unseen choose_files drops it under early_stop,
  // so it counts as missing. A description alone refuses nothing: with all three there the reading
  // finishes, and only a missing item turns it into a refusal.
  const std::vector<Case> cases = {
      {"the manifests alone", FinishKind::complete, {9}, true, std::nullopt,
       "The reading ended without the messages database, Manifest.db arriving whole."},
      {"no Manifest.plist", FinishKind::complete, {0, 6}, true, std::nullopt,
       "The reading ended without Manifest.plist arriving whole."},
      {"early stop without the manifests", FinishKind::early_stop, {0}, true, std::nullopt, std::nullopt},
      {"early stop, its end unseen", FinishKind::early_stop, {0, 6, 9}, false, std::nullopt,
       "The reading ended without the messages database arriving whole."},
      {"after 205 with all", FinishKind::after_205, {0, 6, 9}, true, "some files failed", std::nullopt},
      {"after 205 without Manifest.db", FinishKind::after_205, {0, 9}, true, "some files failed", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFolder r;
    std::uint64_t sequence = 0;
    // Only item 0 follows messages_end_seen; for the others the left side is already true. The
    // growing sequence keeps two uploads from tying.
    for (std::uint8_t item : c.sealed) r.add(item, r.host(item), text("x"), ++sequence, item != 0 || c.messages_end_seen);
    ReadOutcome outcome = r.finish(c.kind, c.description, kNoBackupPassword);
    if (!c.failure) {
      ASSERT_TRUE(std::holds_alternative<ReadFinished>(outcome));
      const auto& index = std::get<ReadFinished>(outcome).index;
      EXPECT_EQ(index.fields.finished, reading_end_of(c.kind));
      // kNoBackupPassword must give a value of false and not an unset one: an empty optional does
      // not equal false.
      EXPECT_EQ(index.fields.apple_encrypted_at_start, false);
      EXPECT_EQ(index.files.size(), c.sealed.size() - (c.messages_end_seen ? 0 : 1));
      EXPECT_TRUE(fs::exists(r.run));
      continue;
    }
    if (*c.failure == "refused") {
      ASSERT_TRUE(std::holds_alternative<ReadDeviceRefused>(outcome));
      const auto& refused = std::get<ReadDeviceRefused>(outcome);
      EXPECT_EQ(refused.description, *c.description);
      EXPECT_EQ(refused.code, 205);
      EXPECT_EQ(refused.removal, (TreeRemoval{std::nullopt, true}));
    } else {
      ASSERT_TRUE(std::holds_alternative<ReadFailed>(outcome));
      EXPECT_EQ(std::get<ReadFailed>(outcome).text, *c.failure);
      EXPECT_EQ(std::get<ReadFailed>(outcome).removal, (TreeRemoval{std::nullopt, true}));
    }
    // Only rows that did not finish get here, as the others went on to the next row; both of these
    // endings must have removed the run folder.
    EXPECT_FALSE(fs::exists(r.run));
  }
}

// The index that cannot be read back, or not even written: only a full disk ends the reading as one.
TEST(FinishBackupReceive, AnIndexNotReadBackAndOneOnAFullDisk) {
  struct Case {
    const char* name;
    std::function<void(RunFolder&)> spoil;
    bool disk_full;
  };
  // One byte less in the messages file is caught when the index is read back, as that checks each
  // file listed; this is no lack of space, so disk_full stays false. In the second row the index's
  // name leads to /dev/full, where writes fail with ENOSPC.
  const Case cases[] = {
      {"a kept file changed since it was sealed",
       [](RunFolder& r) { fs::resize_file(r.host(0), fs::file_size(r.host(0)) - 1); }, false},
      {"the index written to a full disk",
       [](RunFolder& r) { fs::create_symlink("/dev/full", r.run / kept::index_format::kFileName); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFolder r;
    r.add(0, r.host(0), pattern(20'000), 1);
    r.add(6, r.host(6), text("manifest db"), 2);
    r.add(9, r.host(9), text("manifest plist"), 3);
    // The spoiling comes after the files are sealed and before the index is made, so that the
    // failure arises in the ending itself.
    c.spoil(r);
    ReadOutcome outcome = r.finish(FinishKind::complete);
    ASSERT_TRUE(std::holds_alternative<ReadFailed>(outcome));
    const auto& failed = std::get<ReadFailed>(outcome);
    EXPECT_TRUE(failed.text.starts_with("The kept copy could not be read back: ")) << failed.text;
    EXPECT_EQ(failed.disk_full, c.disk_full) << failed.text;
    EXPECT_EQ(failed.removal, (TreeRemoval{std::nullopt, true}));
    EXPECT_FALSE(fs::exists(r.run));
  }
}

}  // namespace
}  // namespace tarnik::device
