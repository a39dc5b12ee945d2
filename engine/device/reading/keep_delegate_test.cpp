/*
 * Drives a keep delegate through backups from a scripted phone and through direct calls, and
 * checks what it keeps, drops, reports and stops. In run_reading the real message loop reads the
 * phone's bytes through a tap, the delegate writes the files on its keep list, and finish_delegate
 * turns it into a summary. Direct goes round the loop, so a test can make one write or progress
 * report at a time. The delegate's signals have to be taken before finish_delegate, which uses the
 * delegate up. Databases, hashes and a second reading of kept files come from outside programs, so
 * the code is not checked against itself.
 */
#include "engine/device/reading/keep_delegate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cerrno>

#include "engine/core/encoding.hpp"
#include "engine/device-link/backup_loop.hpp"
#include "engine/device/reading/keep_delegate_state.hpp"
#include "engine/device/reading/upload_records.hpp"
#include "tests/support/kept_files.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/scripted_phone.hpp"

namespace tarnik::device {
namespace {

namespace fs = std::filesystem;
using core::plist::Array;
using core::plist::Dictionary;
using core::plist::Value;
using kept::testing::key_hex;
using kept::testing::test_key;
using test_support::Bytes;
using test_support::PhoneScript;
using test_support::ScriptedPhone;
using test_support::TempDir;
using test_support::UploadStream;
using test_support::run_task;

// Names the backup folder inside the run folder and is also the first part of the file names the
// phone sends, so both sides of a test must use this one value.
constexpr char kUdid[] = "00008030-000A1B2C3D4E5F60";
// Must equal the delegate's default margin, because options_for leaves space_margin alone; the
// free-space test measures exactly this value and one byte less.
constexpr std::uint64_t kMargin = 536'870'912;

// Looks the list up backwards, from item number to file key, and gives the first match. A missing
// item fails the test without ending it, and the empty string returned then leads to a wrong path,
// so read this failure before any later one.
std::string key_of(const KeepList& list, std::uint8_t item) {
  for (const auto& [key, entry] : list)
    if (entry.item == item) return key;
  ADD_FAILURE() << "no keep-list item " << int(item);
  return {};
}

// A list that can't be built is a non-fatal failure and comes back empty, in which case the tests
// go on with nothing to keep.
KeepList keep_list(bool contacts) {
  auto list = build_keep_list(contacts);
  EXPECT_TRUE(list.has_value());
  return list ? *list : KeepList{};
}

KeepDelegateOptions options_for(KeepList list) {
  KeepDelegateOptions options;
  options.keep_list = std::move(list);
  // Reports 2^40 free bytes whatever the folder, so the space left on the machine running the
  // tests never decides a result.
  options.free_space = [](const fs::path&) -> Expected<std::uint64_t, core::IoError> { return std::uint64_t{1} << 40; };
  options.create_file = create_file;
  return options;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A repeatable pattern: seed 1 gives 1, 14, 27 and so on. It repeats every 251 bytes, which does
// not divide the 32,768-byte data record, so neighbouring records differ and a lost or swapped one
// changes the content. Different seeds give different files.
Bytes generated(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 13 + seed) % 251);
  return out;
}

// A messages database made by the sqlite3 program: `rows` rows of 3,000 random bytes.
Bytes sqlite_database(const fs::path& folder, std::uint32_t page_size, int rows) {
  // The name depends on page size and row count alone, so ask for each pair once per folder: a
  // second call would open the first database, where CREATE TABLE t fails.
  fs::path path = folder / ("made-" + std::to_string(page_size) + "-" + std::to_string(rows) + ".db");
  // The page size has to be set before the first table is created, since SQLite settles it when
  // the database is written. The rows are random, so callers compare with the bytes read back here
  // and not with constants.
  test_support::command_output("/usr/bin/sqlite3 '" + path.string() + "' 'PRAGMA page_size=" +
                               std::to_string(page_size) +
                               "; CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                               "WHERE i < " +
                               std::to_string(rows) + ") INSERT INTO t SELECT randomblob(3000) FROM n;'");
  return test_support::read_file(path);
}

// One file sent in data records of at most 32 KiB, ended by the phone's end record unless the case
// ends it otherwise.
UploadStream& put(UploadStream& stream, const std::string& name, const Bytes& content) {
  stream.file(name);
  // 70,000 bytes go out as 32,768, 32,768 and 4,464. Empty content sends no data record at all.
  // The stream is returned without an ending, so the caller picks done(), error() or cut().
  for (std::size_t at = 0; at < content.size(); at += 32'768)
    stream.data(std::span(content).subspan(at, std::min<std::size_t>(32'768, content.size() - at)));
  return stream;
}

Value message(std::initializer_list<Value> elements) { return Value(Array(elements)); }

// The Backup request, one UploadFiles message per stream, then the phone's goodbye.
PhoneScript backup_script(const std::vector<UploadStream>& uploads) {
  PhoneScript script;
  // Takes the Backup request. Each later expect() takes the host's answer to one UploadFiles
  // message, so two uploads make three expects before the goodbye.
  script.expect();
  for (const auto& upload : uploads)
    script.send(message({"DLMessageUploadFiles", Dictionary(), 10.0})).send_upload(upload).expect();
  script.send(message({"DLMessageDisconnect"}));
  return script;
}

struct Reading {
  Expected<std::optional<Dictionary>, link::LinkError> result{std::nullopt};
  bool early_stop_seen = false;
  // Taken from the notification, while early_stop_seen is the delegate's own flag; the tests want
  // both to agree.
  bool early_stop_signalled = false;
  bool failure_signalled = false;
  ReadingSummary summary;
  std::vector<ProgressEvent> events;
  TapSummary tap;
};

// What was sent on the progress channel so far: everything before a marker sent now (the delegate
// itself never sends WaitPasscode). Received with receive(): GCC 12 takes the Snapshot inside the
// variant that try_receive moves for uninitialised.
std::vector<ProgressEvent> drain(core::async::Receiver<ProgressEvent>& receiver, const ProgressSender& sender) {
  // The marker also keeps receive() from waiting for ever: the sender is still alive here, so an
  // empty channel would not end the loop. The marker is consumed, so each call returns just what
  // was sent since the one before.
  sender.send(WaitPasscode{});
  std::vector<ProgressEvent> events;
  for (;;) {
    auto event = run_task(receiver.receive());
    if (!event || std::holds_alternative<WaitPasscode>(*event)) return events;
    events.push_back(std::move(*event));
  }
}

using DelegateStep = std::function<void(KeepDelegate&, TapState&)>;

// One reading of the scripted phone: the real message loop over a tap on the service stream, with a
// keep delegate for the run folder `run`.
Reading run_reading(const fs::path& run, PhoneScript script, KeepDelegateOptions options, const kept::CopyKey& key,
                    const DelegateStep& before = {}, const DelegateStep& after = {}) {
  ScriptedPhone phone(std::move(script));
  asio::io_context context;
  // The loop reads through the tapped stream and the delegate gets the same tap state, which is
  // how the delegate can compare the loop's calls with the end records the tap saw in the bytes.
  auto [stream, tap] = new_tap_stream(phone.host_stream(context));
  link::MobileBackup2Client client{link::DeviceConnection("tarnik-import", std::move(stream)), 2.1};
  client.connection.set_udid(kUdid);
  auto [sender, receiver] = core::async::unbounded_channel<ProgressEvent>();
  auto delegate = new_keep_delegate(run, kUdid, key, std::move(options), tap, sender);
  // Runs before the loop has read a byte, so a tap that loses step here gives the delegate no end
  // record for the whole reading.
  if (before) before(*delegate, *tap);

  Reading reading;
  reading.result = run_task(context, link::request_backup(client, run, std::nullopt, std::nullopt, *delegate));
  // An early stop leaves the script with steps that the host will not answer, so the host's stream
  // is dropped before phone.finish() and the phone's own result is not checked.
  client.connection.take_stream().reset();
  (void)phone.finish();
  // The delegate is still alive here, so a call made by this step counts in the summary.
  if (after) after(*delegate, *tap);
  reading.early_stop_seen = delegate->early_stop_seen();
  reading.early_stop_signalled = delegate->early_stop_signal().try_take();
  reading.failure_signalled = delegate->failure_signal().try_take();
  // Takes the delegate away, so the flags and signals above must be read first. The events are
  // drained afterwards, which brings in anything sent while finishing.
  reading.summary = finish_delegate(std::move(delegate));
  reading.events = drain(receiver, sender);
  reading.tap = read_tap_summary(*tap);
  return reading;
}

std::string sha256sum(const fs::path& folder, const Bytes& content) {
  // One file name is used for every call, so each call overwrites the last content in that folder.
  // The program prints the hash and then the path; the first 64 characters are the hash in hex.
  fs::path path = folder / "sent";
  test_support::write_file(path, content);
  return test_support::command_output("sha256sum '" + path.string() + "'").substr(0, 64);
}

// The kept file at `path` read by our reader and by PyNaCl: both give `content`.
void expect_kept(const fs::path& path, const kept::CopyKey& key, const Bytes& content, const fs::path& scratch) {
  auto reader = kept::open_kept_file(path, key);
  // The ASSERTs leave this helper but not the calling test, which goes on with its next check.
  ASSERT_TRUE(reader) << reader.error().text();
  auto plain = kept::read_kept_file(*reader);
  ASSERT_TRUE(plain);
  EXPECT_EQ(kept::testing::to_bytes(plain->span()), content);
  // The outside reader prints the plaintext size, a space, the SHA-256 and a newline, so size and
  // content are both compared in one string.
  EXPECT_EQ(kept::testing::oracle("read " + key_hex(key) + " '" + path.string() + "'"),
            std::to_string(content.size()) + " " + sha256sum(scratch, content) + "\n");
}

// Points into `events`, so the vector must outlive the result and stay unchanged; null when no
// snapshot was sent.
const Snapshot* last_snapshot(const std::vector<ProgressEvent>& events) {
  const Snapshot* last = nullptr;
  for (const auto& event : events)
    if (auto* snapshot = std::get_if<Snapshot>(&event)) last = snapshot;
  return last;
}

// Another kind of error gives a sentence naming it, so a comparison fails with a readable text
// instead of following a null pointer.
std::string internal_detail(const link::LinkError& error) {
  auto* internal = error.get<link::LinkError::InternalError>();
  return internal ? internal->detail : "not an internal error: " + error.text();
}

// Sends six files over two UploadFiles messages, four of them on the keep list, and follows the
// same files through the summary, the records, the disk, the arrivals and the progress events.
TEST(KeepDelegate, SealsListedFilesInAnyFolderAndDropsTheRest) {
  TempDir tmp, scratch;
  auto list = keep_list(false);
  auto key = test_key(3);
  const std::string sms = key_of(list, 0);
  const std::string udid = kUdid;
  // Thirty rows of 3,000 bytes make at least 90,000 bytes, so the database takes at least three
  // data records and tests writing in pieces.
  Bytes database = sqlite_database(scratch.path, 4096, 30);
  Bytes manifest = generated(40'000, 1);
  Bytes plist = text_bytes("<plist/>");
  Bytes dropped = generated(70'000, 2);

  UploadStream first, second;
  put(first, udid + "/3d/" + sms, database).done();
  put(first, udid + "/ff/0123", dropped).done();
  put(first, udid + "/Manifest.db", manifest).done();
  put(first, udid + "/Snapshot/deep/Manifest.plist", plist).done();
  // No data record is sent for this file. It must still be created, sealed with a plaintext size
  // of 0 and counted as finished.
  first.file(udid + "/Status.plist").done().end();
  put(second, udid + "/aa/4567", dropped).done().end();

  auto reading = run_reading(tmp.path, backup_script({first, second}), options_for(list), key);
  ASSERT_TRUE(reading.result) << reading.result.error().text();
  const auto& summary = reading.summary;
  EXPECT_EQ(summary.first_failure, std::nullopt);
  EXPECT_EQ(summary.failed, std::vector<FailedKeep>{});
  EXPECT_EQ(summary.counters, KeepCounters{});
  EXPECT_EQ(summary.backup_folder, tmp.path / udid);
  EXPECT_EQ(summary.files_finished, 6u);
  EXPECT_EQ(summary.kept, database.size() + manifest.size() + plist.size());
  // Dropped bytes count as received but not as kept; the same 70,000 bytes are sent once in each
  // message, hence 140,000 in all.
  EXPECT_EQ(summary.received, summary.kept + 2 * dropped.size());
  EXPECT_TRUE(summary.transfer_started);
  EXPECT_TRUE(reading.tap.healthy);

  struct Kept {
    std::string relative;
    const Bytes* content;
  };
  Bytes empty;
  const Kept kept_files[] = {{"3d/" + sms, &database},
                             {"Manifest.db", &manifest},
                             {"Snapshot/deep/Manifest.plist", &plist},
                             {"Status.plist", &empty}};
  ASSERT_EQ(summary.uploads.size(), std::size(kept_files));
  for (const auto& kept : kept_files) {
    SCOPED_TRACE(kept.relative);
    fs::path path = tmp.path / udid / kept.relative;
    // Records are found by the full path under the run folder, whereas the arrivals below go by
    // the keep-list key.
    auto found = summary.uploads.find(path);
    ASSERT_NE(found, summary.uploads.end());
    const UploadRecord& record = found->second;
    EXPECT_EQ(record.outcome, UploadOutcome::Sealed);
    EXPECT_TRUE(record.end_seen);
    EXPECT_EQ(record.event_code, std::uint8_t{1});
    EXPECT_EQ(core::hex_encode(record.sha256), sha256sum(scratch.path, *kept.content));
    EXPECT_EQ(record.plain_size, kept.content->size());
    EXPECT_EQ(record.received, kept.content->size());
    // Measured on disk, since the stored size is that of the sealed file and not of its plaintext.
    EXPECT_EQ(record.stored_size, fs::file_size(path));
    // The header is judged for the messages database alone; other items carry no verdict, even
    // when they are databases such as Manifest.db.
    EXPECT_EQ(record.verdict, record.entry.item == kMessagesDatabaseItem ? std::optional(HeaderVerdict::Whole) : std::nullopt);
    // Once the file is sealed, its record has let go of the state it shared with the upload
    // writer.
    EXPECT_EQ(record.file, nullptr);
    expect_kept(path, key, *kept.content, scratch.path);
  }
  EXPECT_FALSE(fs::exists(tmp.path / udid / "ff" / "0123"));
  EXPECT_FALSE(fs::exists(tmp.path / udid / "aa" / "4567"));

  ASSERT_EQ(summary.arrived.size(), 4u);
  for (const auto& item : summary.arrived) {
    SCOPED_TRACE(item.key);
    EXPECT_EQ(item.times, 1u);
    EXPECT_TRUE(item.complete);
    EXPECT_EQ(item.end_code, std::uint8_t{0});
    // With a single arrival, the first and the latest sighting are the same; a file sent again
    // would move the latest.
    EXPECT_EQ(item.first, item.latest);
  }
  EXPECT_EQ(summary.arrived[0].key, sms);  // in byte order: its hex begins with a digit
  EXPECT_EQ(summary.arrived[0].first.received, 0u);
  EXPECT_EQ(summary.arrived[1].key, "Manifest.db");
  EXPECT_EQ(summary.arrived[1].first.path, "Manifest.db");
  // Counts what had come in before this file began: the messages database and the first dropped
  // file.
  EXPECT_EQ(summary.arrived[1].first.received, database.size() + dropped.size());

  int started = 0;
  for (const auto& event : reading.events) started += std::holds_alternative<MessagesStarted>(event);
  EXPECT_EQ(started, 1);
  const Snapshot* last = last_snapshot(reading.events);
  ASSERT_NE(last, nullptr);
  // The last snapshot must agree with the summary, so throttling may not swallow the final state.
  EXPECT_EQ(last->arrived, summary.arrived);
  EXPECT_EQ(last->kept, summary.kept);
}

// Runs one keep-list file through each way its upload can end, and checks that the record, the
// arrival entry and the failure list tell the same story.
TEST(KeepDelegate, EachEndingOfAKeptFile) {
  struct Case {
    const char* name;
    std::function<void(UploadStream&, const std::string&)> upload;
    bool lose_step_first = false;
    UploadOutcome outcome;
    // The delegate's own failure code, compared for failed files only. An error record gives 1 and
    // a cut upload 2, whatever code the phone sent.
    std::uint8_t code;
    // The code the tap read from the end of the upload: 1 after done(), 6 after error(6, ...), 0
    // after a cut, and none when the tap had lost step.
    std::optional<std::uint8_t> event_code;
    bool end_seen;
    std::uint32_t times;
    // Follows `code` for a failed file and is 0 for a sealed one whose end was seen; it stays
    // empty when the file was sealed without the tap's word.
    std::optional<std::uint8_t> end_code;
    Bytes content;  // what the kept file holds when sealed
  };
  // The lengths differ, so the size alone shows which copy survived when the file is created
  // twice: 50,000 means the second.
  const Bytes a = generated(20'000, 5), b = generated(50'000, 6);
  const Case cases[] = {
      {"ended by an error record", [&](UploadStream& s, const std::string& n) { put(s, n, a).error(6, "no room"); },
       false, UploadOutcome::Failed, 1, 6, false, 1, 1, {}},
      {"cut", [&](UploadStream& s, const std::string& n) { put(s, n, a).cut(); }, false, UploadOutcome::Failed, 2, 0,
       false, 1, 2, {}},
      {"created twice", [&](UploadStream& s, const std::string& n) { put(put(s, n, a).done(), n, b).done(); }, false,
       UploadOutcome::Sealed, 0, 1, true, 2, 0, b},
      {"sealed on the writer's word after the tap lost step",
       [&](UploadStream& s, const std::string& n) { put(s, n, a).done(); }, true, UploadOutcome::Sealed, 0,
       std::nullopt, false, 1, std::nullopt, a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp, scratch;
    auto key = test_key(4);
    const std::string name = std::string(kUdid) + "/Manifest.db";
    UploadStream upload;
    c.upload(upload, name);
    upload.end();
    DelegateStep before;
    if (c.lose_step_first) before = [](KeepDelegate&, TapState& tap) { lose_step(tap, "lost for the test"); };
    auto reading = run_reading(tmp.path, backup_script({upload}), options_for(keep_list(false)), key, before);
    ASSERT_TRUE(reading.result) << reading.result.error().text();
    const auto& summary = reading.summary;
    // A file that the phone failed or cut is listed as a failed keep, but it is not a failure of
    // the reading, which runs on to its end.
    EXPECT_EQ(summary.first_failure, std::nullopt);

    fs::path path = tmp.path / kUdid / "Manifest.db";
    // One record per path: the second creation of the same file replaces the first record instead
    // of adding another.
    ASSERT_EQ(summary.uploads.size(), 1u);
    const UploadRecord& record = summary.uploads.at(path);
    EXPECT_EQ(record.outcome, c.outcome);
    EXPECT_EQ(record.event_code, c.event_code);
    EXPECT_EQ(record.end_seen, c.end_seen);
    // The sequence counts creations over the whole reading. It equals `times` here because this is
    // the one file sent, so the copy created twice has sequence 2.
    EXPECT_EQ(record.sequence, c.times);
    ASSERT_EQ(summary.arrived.size(), 1u);
    const ArrivedCopy& item = summary.arrived[0];
    EXPECT_EQ(item.times, c.times);
    EXPECT_EQ(item.end_code, c.end_code);
    EXPECT_EQ(item.event_code, c.event_code);
    EXPECT_EQ(item.complete, c.outcome == UploadOutcome::Sealed);
    if (c.outcome == UploadOutcome::Sealed) {
      EXPECT_EQ(item.size, c.content.size());
      EXPECT_EQ(summary.failed, std::vector<FailedKeep>{});
      // A file sealed without the tap seeing its end is kept but counted as unconfirmed.
      EXPECT_EQ(summary.counters.unconfirmed, c.end_seen ? 0u : 1u);
      expect_kept(path, key, c.content, scratch.path);
    } else {
      EXPECT_EQ(record.code, c.code);
      // The bytes that arrived before the failure are still reported, here all 20,000.
      EXPECT_EQ(item.size, a.size());
      EXPECT_EQ(summary.failed, (std::vector<FailedKeep>{{"Manifest.db", c.code, c.event_code}}));
      EXPECT_EQ(summary.counters.unconfirmed, 0u);
    }
  }
}

// Calls file_finished once more after the loop has done so. The tap has no further end for that
// name and loses step, while the sealed record must stay as it was.
TEST(KeepDelegate, ASecondEndOfOneFileOnlyChecksTheTap) {
  TempDir tmp;
  auto list = keep_list(false);
  const std::string name = std::string(kUdid) + "/Manifest.db";
  UploadStream upload;
  put(upload, name, generated(1000, 1)).done().end();
  auto reading = run_reading(tmp.path, backup_script({upload}), options_for(list), test_key(5), {},
                             [&](KeepDelegate& delegate, TapState&) { delegate.file_finished(name); });
  ASSERT_TRUE(reading.result);
  EXPECT_EQ(reading.summary.files_finished, 2u);
  EXPECT_EQ(reading.tap.lost_step, "no end seen for " + name);
  const UploadRecord& record = reading.summary.uploads.at(tmp.path / kUdid / "Manifest.db");
  EXPECT_EQ(record.outcome, UploadOutcome::Sealed);
  EXPECT_TRUE(record.end_seen);
  EXPECT_EQ(reading.summary.failed, std::vector<FailedKeep>{});
  EXPECT_EQ(reading.summary.counters.unconfirmed, 0u);
}

// Neither file is on the keep list. Both count as finished, also the one ended by an error, and
// that error must not show up as a failed keep.
TEST(KeepDelegate, NothingToKeep) {
  TempDir tmp;
  UploadStream upload;
  put(upload, std::string(kUdid) + "/00/abcd", generated(40'000, 1)).done();
  put(upload, std::string(kUdid) + "/Info.plist", generated(10, 1)).error(3, "gone").end();
  auto reading = run_reading(tmp.path, backup_script({upload}), options_for(keep_list(true)), test_key(6));
  ASSERT_TRUE(reading.result);
  EXPECT_TRUE(reading.summary.uploads.empty());
  EXPECT_TRUE(reading.summary.arrived.empty());
  EXPECT_TRUE(reading.summary.failed.empty());
  EXPECT_EQ(reading.summary.kept, 0u);
  EXPECT_EQ(reading.summary.received, 40'010u);
  EXPECT_EQ(reading.summary.files_finished, 2u);
  EXPECT_TRUE(reading.tap.healthy);
  // Folders may have been made; what must not exist is a regular file.
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path))
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

TEST(KeepDelegate, HeaderVerdictOverDatabasesOfTheSqlite3Program) {
  TempDir tmp;
  struct Case {
    std::string name;
    Bytes head;
    std::uint64_t length;
    HeaderVerdict verdict;
  };
  std::vector<Case> cases;
  // Goes through the eight page sizes SQLite allows, 512 to 65,536, with four cases for each.
  for (std::uint32_t page_size = 512; page_size <= 65'536; page_size *= 2) {
    Bytes db = sqlite_database(tmp.path, page_size, 3);
    Bytes head(db.begin(), db.begin() + 100);
    // Bytes 28 to 31 of the header hold the page count, big-endian. The check below proves that
    // count times page size is the true length, so one byte less is really short.
    std::uint64_t pages = core::read_be<std::uint32_t>(head, 28).value_or(0);
    ASSERT_EQ(db.size(), page_size * pages);
    if (page_size == 65'536) {
      // 65,536 does not fit the 16-bit page size field, so SQLite stores 1 in its place and the
      // verdict has to read it that way.
      ASSERT_EQ(core::read_be<std::uint16_t>(head, 16), std::uint16_t{1});
    }
    std::string size = std::to_string(page_size);
    cases.push_back({size + " whole", head, db.size(), HeaderVerdict::Whole});
    cases.push_back({size + " one byte short", head, db.size() - 1, HeaderVerdict::Short});
    Bytes stale = head;
    // Byte 95 ends the number that must match the change counter for the page count to hold. With
    // one bit flipped the count no longer applies, so the missing byte cannot be held against the
    // file.
    stale[95] ^= 1;  // the page count is of another version
    cases.push_back({size + " stale page count, one byte short", stale, db.size() - 1, HeaderVerdict::Whole});
    Bytes no_pages = head;
    std::fill(no_pages.begin() + 28, no_pages.begin() + 32, 0);
    cases.push_back({size + " page count 0, empty", no_pages, 0, HeaderVerdict::Whole});
  }
  // A copy, because the push_back calls below may move the elements of `cases`.
  Bytes head = cases[0].head;
  // Writes the field big-endian, as the header has it: 1000 becomes 0x03 and 0xE8.
  auto with_page_size = [&](std::uint16_t value) {
    Bytes out = head;
    out[16] = static_cast<std::uint8_t>(value >> 8);
    out[17] = static_cast<std::uint8_t>(value);
    return out;
  };
  cases.push_back({"empty", {}, 0, HeaderVerdict::NotADatabase});
  // One byte less than a full header. The length of 1,000,000 in this and the following cases is
  // far more than the header asks for, so a refusal can only come from the header itself.
  cases.push_back({"99 bytes", Bytes(head.begin(), head.begin() + 99), 1'000'000, HeaderVerdict::NotADatabase});
  Bytes other_magic = head;
  other_magic[15] = '!';
  cases.push_back({"not the magic", other_magic, 1'000'000, HeaderVerdict::NotADatabase});
  // 256 is a power of two but below the smallest page size, 1000 is in range but no power of two,
  // and 0 is neither.
  cases.push_back({"page size 256", with_page_size(256), 1'000'000, HeaderVerdict::NotADatabase});
  cases.push_back({"page size 1000", with_page_size(1000), 1'000'000, HeaderVerdict::NotADatabase});
  cases.push_back({"page size 0", with_page_size(0), 1'000'000, HeaderVerdict::NotADatabase});
  for (const auto& c : cases) EXPECT_EQ(sqlite_header_verdict(c.head, c.length), c.verdict) << c.name;
}

// Full storage and an exceeded quota count as DiskFull whether they come as an errno or as a kind,
// and keep their plain text. The rest become Other, with the name of the kind put in front of the
// text.
TEST(KeepDelegate, WriteFailuresAreClassifiedByKindAndErrno) {
  using Kind = core::IoError::Kind;
  const struct {
    core::IoError error;
    KeepFailure failure;
  } cases[] = {
      {core::IoError::os_error(ENOSPC), {KeepFailure::Kind::DiskFull, "No space left on device (os error 28)"}},
      {core::IoError::os_error(EDQUOT), {KeepFailure::Kind::DiskFull, "Disk quota exceeded (os error 122)"}},
      {core::IoError::of_kind(Kind::StorageFull, "full"), {KeepFailure::Kind::DiskFull, "full"}},
      {core::IoError::of_kind(Kind::QuotaExceeded, "over"), {KeepFailure::Kind::DiskFull, "over"}},
      {core::IoError::os_error(EACCES),
       {KeepFailure::Kind::Other, "PermissionDenied: Permission denied (os error 13)"}},
      {core::IoError::not_found("gone"), {KeepFailure::Kind::Other, "NotFound: gone"}},
      {core::IoError::os_error(EIO), {KeepFailure::Kind::Other, "InputOutputError: Input/output error (os error 5)"}},
      {core::IoError::other("odd"), {KeepFailure::Kind::Other, "Other: odd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_write_failure(c.error), c.failure) << c.error.text();
}

// create_for_write and the writers called straight, as the loop would.
struct Direct {
  TempDir tmp;
  std::shared_ptr<TapState> tap = std::make_shared<TapState>();
  std::unique_ptr<KeepDelegate> delegate;  // made with the channel below
  std::optional<ProgressSender> sender;
  // Has to stay below tmp, tap, delegate and sender: its initialiser calls make(), which uses all
  // four, and members are built in the order they are declared.
  core::async::Receiver<ProgressEvent> receiver;
  fs::path kept_path;

  // `item` chooses which keep-list key names the kept file. The file lies straight in the backup
  // folder, which is created here because no message loop runs to prepare it.
  explicit Direct(KeepDelegateOptions options, std::uint8_t item = 6) : receiver(make(std::move(options))) {
    kept_path = tmp.path / kUdid / key_of(keep_list(true), item);
    fs::create_directories(kept_path.parent_path());
  }
  core::async::Receiver<ProgressEvent> make(KeepDelegateOptions options) {
    auto [sender, receiver] = core::async::unbounded_channel<ProgressEvent>();
    delegate = new_keep_delegate(tmp.path, kUdid, test_key(9), std::move(options), tap, sender);
    // The local name hides the member, hence this->. The delegate was given the sender first,
    // since the move leaves the local one empty.
    this->sender.emplace(std::move(sender));
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(receiver);
  }
  std::vector<ProgressEvent> events() { return drain(receiver, *sender); }
  Expected<std::unique_ptr<link::ByteWriter>, link::LinkError> create(const fs::path& path) {
    return run_task(delegate->create_for_write(path));
  }
};

TEST(KeepDelegate, AFullDiskAndAnExceededQuotaEndTheReading) {
  struct Case {
    const char* name;
    CreateFileHook hook;
    std::string text;
  };
  const Case cases[] = {
      {"a kept file on /dev/full",
       [](const fs::path&) -> Expected<core::platform::FileDescriptor, core::IoError> {
         // Opening /dev/full succeeds and each write to it fails with ENOSPC. The creation is
         // still expected to fail, which shows that a kept file is written to before
         // create_for_write returns.
         int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
         if (fd < 0) return unexpected(core::IoError::os_error(errno));
         return core::platform::FileDescriptor(fd);
       },
       "No space left on device (os error 28)"},
      {"a quota met at creation",
       [](const fs::path&) -> Expected<core::platform::FileDescriptor, core::IoError> {
         // Here the file never opens: the error comes from the hook itself and must be classed
         // just like one from a write.
         return unexpected(core::IoError::os_error(EDQUOT));
       },
       "Disk quota exceeded (os error 122)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = options_for(keep_list(true));
    options.create_file = c.hook;
    Direct direct(std::move(options));
    auto created = direct.create(direct.kept_path);
    EXPECT_EQ(internal_detail(test_support::error_of(created)), c.text);
    // The signal lets the reading's owner learn of the failure without waiting for the loop;
    // taking it does not remove the failure from the summary below.
    EXPECT_TRUE(direct.delegate->failure_signal().try_take());
    auto summary = finish_delegate(std::move(direct.delegate));
    EXPECT_EQ(summary.first_failure, (KeepFailure{KeepFailure::Kind::DiskFull, c.text}));
  }
}

// With a step of 1,000, a first write of 600 bytes is not measured; the second brings the count to
// 1,200 and causes one measurement.
TEST(KeepDelegate, FreeSpaceIsCheckedAgainstTheMarginEveryStep) {
  struct Case {
    const char* name;
    // Free space equal to the margin passes, so the test is "less than". A measurement that fails
    // is let through and does not end the reading.
    Expected<std::uint64_t, core::IoError> free;
    bool passes;
  };
  const Case cases[] = {
      {"the margin exactly", kMargin, true},
      {"one byte less", kMargin - 1, false},
      {"a failing measurement", unexpected(core::IoError::os_error(EIO)), true},
  };
  const std::string text = "free space fell to 536870911 bytes, below the 536870912 byte margin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = options_for(keep_list(true));
    // The hook holds a reference to this counter, so it is declared before the delegate that will
    // call the hook.
    int asked = 0;
    options.free_space = [&](const fs::path&) {
      ++asked;
      return c.free;
    };
    options.space_check_step = 1000;
    Direct direct(std::move(options));
    auto writer = direct.create(direct.kept_path);
    ASSERT_TRUE(writer);
    Bytes bytes = generated(600, 1);
    ASSERT_TRUE((*writer)->write(bytes));  // below the step: not measured
    EXPECT_EQ(asked, 0);
    auto second = (*writer)->write(bytes);
    EXPECT_EQ(asked, 1);
    if (c.passes) {
      ASSERT_TRUE(second);
      EXPECT_EQ(*second, bytes.size());
      // Finishing closes the kept file while the test still holds its writer, and a late write
      // must be refused and not reopen the file.
      direct.delegate->file_finished(std::string(kUdid) + "/" + direct.kept_path.filename().string());
      EXPECT_EQ(test_support::error_of((*writer)->write(bytes)).text(), "this kept file was already finished");
    } else {
      auto error = test_support::error_of(second);
      EXPECT_EQ(error.kind(), core::IoError::Kind::StorageFull);
      EXPECT_EQ(error.text(), text);
      // A failed file takes no more bytes. The refusal has its own text, and the summary below
      // still shows the free-space failure, because the first one recorded stays.
      EXPECT_EQ(test_support::error_of((*writer)->write(bytes)).text(), "an earlier write to this kept file failed");
      EXPECT_TRUE(direct.delegate->failure_signal().try_take());
    }
    auto summary = finish_delegate(std::move(direct.delegate));
    EXPECT_EQ(summary.first_failure,
              c.passes ? std::nullopt : std::optional(KeepFailure{KeepFailure::Kind::DiskFull, text}));
  }
}

// The stop is decided when the next file is about to be created, not when the last database ends.
// With the messages database whole, its log is still written and Manifest.db is turned away: two
// kept files, two finished.
TEST(KeepDelegate, EarlyStopOnceEveryKeptDatabaseIsWhole) {
  TempDir scratch;
  Bytes whole = sqlite_database(scratch.path, 4096, 6);
  // Lacks exactly one page of 4,096 bytes while its header still counts that page.
  Bytes short_db(whole.begin(), whole.end() - 4096);
  // These bytes are no SQLite database, yet the contacts count as whole once sealed: the header
  // test is for the messages database.
  Bytes contacts = generated(9000, 3);
  struct Case {
    const char* name;
    bool allowed;
    bool contacts_wanted;
    bool send_contacts;
    const Bytes* messages;
    bool lose_step_first;
    bool stops;
    std::size_t uploads;          // kept files created
    // A reading that is not stopped also finishes the dropped file, so it shows one more finished
    // file than kept ones.
    std::uint64_t files_finished;
  };
  // The uploads, in order: the messages database, the contacts database (when sent), the messages
  // database's log, Manifest.db and a dropped file.
  const Case cases[] = {
      {"messages whole: the log goes on, Manifest.db stops", true, false, false, &whole, false, true, 2, 2},
      {"not allowed", false, false, false, &whole, false, false, 3, 4},
      {"messages shorter than its header says", true, false, false, &short_db, false, false, 3, 4},
      {"contacts wanted and missing", true, true, false, &whole, false, false, 3, 4},
      {"contacts wanted and whole", true, true, true, &whole, false, true, 3, 3},
      {"contacts not wanted: its file stops like any other", true, false, true, &whole, false, true, 1, 1},
      {"the tap lost step", true, false, false, &whole, true, false, 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto list = keep_list(c.contacts_wanted);
    // Needed for the contacts key in the case where contacts are sent but not wanted, since `list`
    // has no such item then.
    auto full_list = keep_list(true);
    const std::string udid = kUdid;
    UploadStream upload;
    put(upload, udid + "/3d/" + key_of(list, 0), *c.messages).done();
    if (c.send_contacts) put(upload, udid + "/31/" + key_of(full_list, 3), contacts).done();
    // A database's log is no sign: the test does not run for it.
    put(upload, udid + "/3d/" + key_of(list, 1), generated(100, 1)).done();
    put(upload, udid + "/Manifest.db", generated(100, 2)).done();
    put(upload, udid + "/00/dropped", generated(100, 3)).done().end();
    auto options = options_for(list);
    options.early_stop_allowed = c.allowed;
    DelegateStep before;
    // Without the tap's confirmation that the database really ended, nothing may stop early,
    // however whole the header looks.
    if (c.lose_step_first) before = [](KeepDelegate&, TapState& tap) { lose_step(tap, "lost for the test"); };
    auto reading = run_reading(tmp.path, backup_script({upload}), std::move(options), test_key(2), before);

    EXPECT_EQ(reading.early_stop_seen, c.stops);
    EXPECT_EQ(reading.early_stop_signalled, c.stops);
    // An early stop reaches the loop's caller as an error too; the empty first failure is what
    // sets it apart from a real one.
    EXPECT_EQ(reading.summary.first_failure, std::nullopt);
    EXPECT_EQ(reading.summary.uploads.size(), c.uploads);
    EXPECT_EQ(reading.summary.files_finished, c.files_finished);
    if (c.stops)
      EXPECT_EQ(internal_detail(test_support::error_of(reading.result)),
                "stopping early: every kept database is complete");
    else
      EXPECT_TRUE(reading.result) << reading.result.error().text();
  }
}

TEST(KeepDelegate, SnapshotsAreThrottledAndCarryTheEstimate) {
  // A clock moved by hand, shared with the delegate through the pointer, so exact intervals can be
  // tested without sleeping.
  auto at = std::make_shared<std::chrono::steady_clock::time_point>();
  auto options_with_clock = [&](std::optional<double> expected) {
    auto options = options_for(keep_list(false));
    options.clock = [at] { return *at; };
    if (expected) options.expected_duration = std::chrono::duration<double>(*expected);
    return options;
  };
  using namespace std::chrono_literals;
  auto progress = [](std::uint64_t total, double percent) {
    link::BackupProgress p;
    p.bytes_total = total;
    p.percent = percent;
    return p;
  };
  // Drains the channel, so each count below covers just the events since the previous call.
  auto snapshots = [](Direct& direct) {
    std::vector<Snapshot> out;
    for (auto& event : direct.events())
      if (auto* snapshot = std::get_if<Snapshot>(&event)) out.push_back(std::move(*snapshot));
    return out;
  };

  {
    SCOPED_TRACE("throttle");
    Direct direct(options_with_clock(std::nullopt));
    // A total of 0 bytes means that the transfer has not begun, and no snapshot is due yet.
    direct.delegate->report_progress(progress(0, 5));
    EXPECT_TRUE(snapshots(direct).empty());  // the transfer has not started
    direct.delegate->report_progress(progress(10, 5));
    EXPECT_EQ(snapshots(direct).size(), 1u);  // its start is forced
    *at += 499ms;
    direct.delegate->report_progress(progress(20, 6));
    EXPECT_TRUE(snapshots(direct).empty());
    *at += 1ms;
    direct.delegate->report_progress(progress(30, 7));
    // 500 ms after the last snapshot is enough while 499 ms is not, so the limit itself is
    // included.
    EXPECT_EQ(snapshots(direct).size(), 1u);
    // No time has passed since the last snapshot, so this one can only come from being forced.
    auto created = direct.create(direct.kept_path);  // a keep-list file is forced
    ASSERT_TRUE(created);
    EXPECT_EQ(snapshots(direct).size(), 1u);
  }

  // The transfer starts 10 s into the reading; the snapshot is taken 60 s later.
  struct Case {
    const char* name;
    // Values of 1 and more are used for the estimate, below that the expected duration is; a
    // negative one means unknown and is sent as 0, and anything over 100 is sent as 100.
    double percent;
    std::optional<double> expected;
    // At 25 percent after 60 s, 180 s remain, so 3 minutes; counting from the start of the
    // reading, 70 s, would round up to 4. At 70 percent about 26 s remain, which rounds up to 1.
    // An expected 30 s is already over and still gives 1.
    std::optional<std::uint32_t> minutes;
    double percent_sent;
  };
  const Case cases[] = {
      {"from the percent", 25, std::nullopt, 3, 25},
      {"rounded up", 70, std::nullopt, 1, 70},
      {"done", 100, 600, 0, 100},
      {"beyond 100", 150, std::nullopt, 0, 100},
      {"below 1: from the expected duration", 0.5, 600, 9, 0.5},
      {"unknown: from the expected duration", -1, 600, 9, 0},
      {"at least a minute", -1, 30, 1, 0},
      {"unknown, no expected duration", -1, std::nullopt, std::nullopt, 0},
      {"held at the 32-bit limit", -1, 1e15, 4'294'967'295u, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *at = {};
    // The clock was set back just above because the cases share it; the delegate must be made at
    // that zero time for the 10 s before the transfer to count.
    Direct direct(options_with_clock(c.expected));
    *at += 10s;
    direct.delegate->report_progress(progress(1, -1));
    *at += 60s;
    direct.delegate->report_progress(progress(2, c.percent));
    auto sent = snapshots(direct);
    // The first snapshot is the one forced by the start of the transfer, the second carries the
    // estimate.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].minutes, c.minutes);
    EXPECT_EQ(sent[1].percent, c.percent_sent);
  }
}

// The relative path is built from the path's parts and not resolved on disk: "." and ".." are left
// out, so "/elsewhere/a/../b" keeps its "a". A path outside the folder loses only its root, and a
// byte that is not UTF-8 becomes the three bytes of U+FFFD.
TEST(KeepDelegate, BackupRelativePaths) {
  const fs::path folder = "/run/x/" + std::string(kUdid);
  const struct {
    fs::path path;
    std::string relative;
  } cases[] = {
      {folder / "3d" / "abc", "3d/abc"},
      {folder, ""},
      {folder / "Snapshot" / "." / "Manifest.db", "Snapshot/Manifest.db"},
      {"/elsewhere/a/../b", "elsewhere/a/b"},
      {folder / "bad\xff" "name", "bad\xef\xbf\xbdname"},
      {"/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_relative_path(c.path, folder), c.relative) << c.path;
}

}  // namespace
}  // namespace tarnik::device
