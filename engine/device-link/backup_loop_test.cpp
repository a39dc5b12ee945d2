/*
 * Drives the backup loop against a played phone and checks three sides of it: what the phone
 * received, what the delegate was asked to do, and what ended up in a temporary folder. Most tests
 * write a script of phone messages and expected answers, and run_backup plays it over a socket
 * pair from the first request on. Where the exact read position or the error's detail matters,
 * run_in_memory feeds prepared bytes straight to process_backup_messages instead, so no request is
 * sent first. The scripts run strictly in order, and later steps often rely on files that earlier
 * ones left.
 */
#include "engine/device-link/backup_loop.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>

#include "engine/core/async/memory_stream.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/recording_delegate.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/scripted_phone.hpp"
#include "tests/support/source_paths.hpp"

namespace tarnik::link {
namespace {

namespace fs = std::filesystem;
using core::plist::Array;
using core::plist::Date;
using core::plist::Dictionary;
using core::plist::Value;
using test_support::Bytes;
using test_support::concat;
using test_support::DownloadedFile;
using test_support::PhoneScript;
using test_support::PhoneTranscript;
using test_support::RecordingDelegate;
using test_support::ScriptedPhone;
using test_support::UploadStream;
using test_support::run_task;

// Serves as the connection's UDID, as both identifiers in the expected request and as the top
// folder of the phone's paths, so the three have to stay equal.
constexpr char kUdid[] = "00008030-ab";
using LoopResult = Expected<std::optional<Dictionary>, LinkError>;

// A device-link message is an array whose first element is the message's name; the arguments
// follow by position.
Value message(std::initializer_list<Value> elements) { return Value(Array(elements)); }

// Keys come as C strings, so a key holding a NUL byte can't be built here; the NUL test inserts
// its keys as std::string. Entries go in as listed, and the Python reader's text in the first test
// expects that order.
Dictionary dict(std::initializer_list<std::pair<const char*, Value>> entries) {
  Dictionary out;
  for (const auto& [key, value] : entries) out.insert(key, value);
  return out;
}

// The request run_backup has to cause. Both identifiers are the UDID, because run_backup passes no
// source identifier and request_backup then falls back to the connection's UDID.
Value backup_request() {
  return message({"DLMessageProcessMessage",
                  dict({{"MessageName", "Backup"}, {"TargetIdentifier", kUdid}, {"SourceIdentifier", kUdid}})});
}

// Ends the loop with a value: its second element is the dictionary the caller gets back.
Value final_response() { return message({"DLMessageProcessMessage", dict({{"MessageName", "Response"}, {"ErrorCode", 0}})}); }

// Goes through the byte reader and copies by length, so a NUL byte in a file would still show up
// in a comparison.
std::string text_of_file(const fs::path& path) {
  auto bytes = test_support::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// Both ends of one run: what request_backup gave the host, and what the phone recorded meanwhile.
struct Run {
  LoopResult result;
  PhoneTranscript phone;
};

// Plays `script` against request_backup over a socket pair, the backup folder `folder`.
Run run_backup(PhoneScript script, BackupDelegate& delegate, const fs::path& folder,
               std::optional<std::string> udid = kUdid) {
  ScriptedPhone phone(std::move(script));
  asio::io_context context;
  MobileBackup2Client client{DeviceConnection("tarnik-import", phone.host_stream(context)), 2.1};
  // Passing no UDID leaves the connection without one. As the source identifier below is nullopt
  // too, that is how ABackupNeedsASource gets its InvalidHostID.
  if (udid) client.connection.set_udid(*udid);
  auto result = run_task(context, request_backup(client, folder, std::nullopt, std::nullopt, delegate));
  client.connection.take_stream().reset();  // the host closes its end
  return {std::move(result), phone.finish()};
}

// Runs the loop over bytes in memory (for checks of how far it read).
LoopResult run_in_memory(std::span<const std::uint8_t> input, BackupDelegate& delegate, const fs::path& folder,
                         std::size_t* position = nullptr) {
  auto stream = std::make_unique<core::async::MemoryStream>(input);
  // The reference is taken before the unique_ptr moves into the connection. Moving the pointer
  // leaves the stream where it is, so `memory` stays valid as long as `connection` does, and the
  // position has to be read before this function returns.
  auto& memory = *stream;
  DeviceConnection connection("tarnik-import", std::move(stream));
  auto result = run_task(process_backup_messages(connection, folder, delegate));
  if (position) *position = memory.position();
  return result;
}

// The date is Unix time 1,700,000,000 less the 978,307,200 seconds between 1970 and 2001, where
// property list dates start: 721,692,800, or 2023-11-14T22:13:20. The expected listing gives this
// one time to every entry, folders included.
Value listing_entry(const char* type, std::int64_t size) {
  return dict({{"DLFileType", type}, {"DLFileSize", size}, {"DLFileModificationDate", Date{1'700'000'000.0 - 978'307'200.0}}});
}

// One session through nearly every request, where each step builds on the last: the upload makes
// a.txt, the listing sees it, the move takes it away and the copy reads it from its new place.
// Reordering the script changes the expected listings and files.
TEST(BackupLoop, ServesAWholeBackupOnARealFolder) {
  test_support::TempDir tmp;
  const fs::path folder = tmp.path / "backup";
  fs::create_directories(folder / kUdid / "Snapshot");
  // B.txt is never uploaded. It has to be there beforehand for the listing and for the download at
  // the end.
  test_support::write_file(folder / kUdid / "Snapshot/B.txt", Bytes{'b', 'e', 'e'});
  RecordingDelegate delegate(folder);
  // This one refused path gives two different answers below: creating it is answered with -1,
  // while listing it is answered with 0 and an empty dictionary.
  delegate.failing = {std::string(kUdid) + "/Refused"};

  UploadStream upload;
  const std::string snapshot = std::string(kUdid) + "/Snapshot/";
  upload.file(snapshot + "a.txt").data("hello ").data("world").done();
  upload.file(snapshot + "empty").done();
  // An error from the phone does not undo the file: the 7 bytes of "partial" stay, the listing
  // shows size 7 and the file still counts as finished.
  upload.file(snapshot + "err").data("partial").error(6, "disk trouble");
  // A file whose stream is cut keeps its 2 bytes and counts as finished too, and the loop goes on
  // with the next file.
  upload.file(snapshot + "cut").data("xy").cut();
  // A name with no records behind it never gets a writer, so no such file appears in the listing
  // or among the finished ones.
  upload.file(snapshot + "skipped").no_records();
  // The dot components are dropped on joining, so this lands in UDID/Snapshot/deep/c.txt. The
  // finished report still carries the name exactly as the phone sent it.
  upload.file("../../" + std::string(kUdid) + "/./Snapshot/deep/c.txt").data("c").done();
  upload.end();

  const std::string u = kUdid;
  PhoneScript script;
  // Elements of the wrong type are passed over, not treated as failures: the 5 as a move target
  // and the 7 in the removal list still give status 0, as does removing a path that isn't there.
  // The download skips its 5 as well, and its -13 comes from the missing file alone.
  script.expect(backup_request())
      .send(message({"DLMessageUploadFiles", Dictionary(), 10.0, 1000}))
      .send_upload(upload)
      .expect_status(0, std::nullopt, Dictionary())
      .send(message({"DLMessageGetFreeDiskSpace"}))
      .expect_status(0, std::nullopt, 123'456'789)
      .send(message({"DLMessageCreateDirectory", u + "/Made/here"}))
      .expect_status(0)
      .send(message({"DLMessageCreateDirectory", u + "/Refused"}))
      .expect_status(-1)
      .send(message({"DLContentsOfDirectory", u + "/Snapshot"}))
      .expect_status(0, std::nullopt,
                     dict({{"B.txt", listing_entry("DLFileTypeRegular", 3)},
                           {"a.txt", listing_entry("DLFileTypeRegular", 11)},
                           {"cut", listing_entry("DLFileTypeRegular", 2)},
                           {"deep", listing_entry("DLFileTypeDirectory", 0)},
                           {"empty", listing_entry("DLFileTypeRegular", 0)},
                           {"err", listing_entry("DLFileTypeRegular", 7)}}))
      .send(message({"DLContentsOfDirectory", u + "/Refused"}))
      .expect_status(0, std::nullopt, Dictionary())
      .send(message({"DLMessageMoveFiles", dict({{(u + "/Snapshot/a.txt").c_str(), u + "/Moved/a.txt"}, {"skipped", 5}}),
                     Dictionary(), 20.0}))
      .expect_status(0, std::nullopt, Dictionary())
      .send(message({"DLMessageCopyItem", u + "/Moved/a.txt", u + "/Copy/a.txt"}))
      .expect_status(0, std::nullopt, Dictionary())
      .send(message({"DLMessageRemoveFiles", Array{Value(u + "/Snapshot/empty"), Value(u + "/not-there"), Value(7)},
                     Dictionary(), 30.0}))
      .expect_status(0, std::nullopt, Dictionary())
      .send(message({"DLMessageDownloadFiles", Array{Value(u + "/missing"), Value(5), Value(u + "/Snapshot/B.txt")},
                     Dictionary(), 40.0}))
      .expect_download(std::vector<DownloadedFile>{{u + "/missing", {}, {}, "not found"},
                                                   {u + "/Snapshot/B.txt", {'b', 'e', 'e'}, {3}, std::nullopt}})
      .expect_status(-13, "Multi status",
                     dict({{(u + "/missing").c_str(),
                            dict({{"DLFileErrorString", "not found"}, {"DLFileErrorCode", -6}})}}))
      .send(message({"DLMessagePurgeDiskSpace", 1}))
      .expect_status(-1, "Operation not supported")
      .send(final_response());

  auto run = run_backup(std::move(script), delegate, folder);
  // The result is dereferenced on the next line, so a failed run has to stop the test here.
  ASSERT_TRUE(run.result) << run.result.error().text();
  EXPECT_EQ(*run.result, dict({{"MessageName", "Response"}, {"ErrorCode", 0}}));
  // Comparing with an empty list, rather than checking empty(), makes a failure print the
  // mismatches themselves.
  EXPECT_EQ(run.phone.mismatches, std::vector<std::string>{});
  EXPECT_FALSE(run.phone.host_closed);
  EXPECT_TRUE(run.phone.trailing.empty());

  const fs::path root = folder / kUdid;
  // "hello " and "world" came as two data records and must join without a gap: 6 + 5 = 11 bytes,
  // the size listed for a.txt.
  EXPECT_EQ(text_of_file(root / "Moved/a.txt"), "hello world");
  EXPECT_EQ(text_of_file(root / "Copy/a.txt"), "hello world");
  EXPECT_EQ(text_of_file(root / "Snapshot/err"), "partial");
  EXPECT_EQ(text_of_file(root / "Snapshot/cut"), "xy");
  EXPECT_EQ(text_of_file(root / "Snapshot/deep/c.txt"), "c");
  // The two are absent for different reasons: "empty" was created and later removed by request,
  // while "skipped" was never created.
  EXPECT_FALSE(fs::exists(root / "Snapshot/empty"));
  EXPECT_FALSE(fs::exists(root / "Snapshot/skipped"));
  EXPECT_TRUE(fs::is_directory(root / "Made/here"));
  EXPECT_EQ(delegate.finished, (std::vector<std::string>{snapshot + "a.txt", snapshot + "empty", snapshot + "err",
                                                         snapshot + "cut", "../../" + u + "/./Snapshot/deep/c.txt"}));

  // The backup's folder first; then, per uploaded file, its parent, its removal and its writer.
  const std::vector<std::string> first_calls(delegate.calls.begin(), delegate.calls.begin() + 5);
  EXPECT_EQ(first_calls, (std::vector<std::string>{"create_folder " + u, "create_folder " + u + "/Snapshot",
                                                   "remove_item " + u + "/Snapshot/a.txt",
                                                   "create_for_write " + u + "/Snapshot/a.txt",
                                                   "file_finished " + snapshot + "a.txt"}));
  // The file's absence on disk would not show whether a writer had been asked for, so the recorded
  // calls are checked as well.
  EXPECT_EQ(delegate.calls_of("create_for_write " + u + "/Snapshot/skipped"), std::vector<std::string>{});
  EXPECT_EQ(delegate.calls_of("free_disk_space"), std::vector<std::string>{"free_disk_space ."});
  // The loop leaves a missing path alone without calling the delegate, which is why the removal
  // could answer 0.
  EXPECT_EQ(delegate.calls_of("remove_item " + u + "/not-there"), std::vector<std::string>{});

  // The download's three per-element reports move from the last percent (30) towards its own (40).
  ASSERT_GE(delegate.progress.size(), 4u);
  // The last four reports are one for each of the three elements and one for the message's end.
  // The element 5 is not a path but still counts as a third of the way: 33.33, 36.67, 40, then 40
  // again. The 3 bytes done are B.txt's.
  const std::vector<BackupProgress> tail(delegate.progress.end() - 4, delegate.progress.end());
  EXPECT_NEAR(tail[0].percent, 30 + 10.0 / 3, 1e-9);
  EXPECT_NEAR(tail[1].percent, 30 + 20.0 / 3, 1e-9);
  EXPECT_DOUBLE_EQ(tail[2].percent, 40);
  EXPECT_DOUBLE_EQ(tail[3].percent, 40);
  EXPECT_EQ(tail[3].bytes_done, 3u);

  // A reader we did not write takes the host's frames as the same values.
  std::string files;
  // Each frame body goes to its own numbered file, and the names are passed in the order sent, so
  // the reader's output lines follow the session.
  for (std::size_t i = 0; i < run.phone.frames.size(); ++i) {
    fs::path file = tmp.path / ("frame" + std::to_string(i));
    test_support::write_file(file, run.phone.frames[i].body);
    files += " " + file.string();
  }
  std::string seen = test_support::command_output(
      "/usr/bin/python3 " + test_support::source_file("engine/device-link/status_oracle.py") + files);
  // This marker fills the place of a status text or a payload that is not given. A bare success
  // therefore carries it twice, while an answer with an empty dictionary carries it once and then
  // {}.
  const std::string empty = "\"___EmptyParameterString___\"";
  const std::string listed = "\"DLFileType\":\"DLFileTypeRegular\",\"DLFileSize\":";
  const std::string when = ",\"DLFileModificationDate\":\"2023-11-14T22:13:20\"}";
  // One line per frame, twelve in all: the backup request and eleven status responses. The
  // contents of the downloaded files travel as a raw stream and so are not among the frames.
  EXPECT_EQ(seen, "binary [\"DLMessageProcessMessage\",{\"MessageName\":\"Backup\",\"TargetIdentifier\":\"" + u +
                      "\",\"SourceIdentifier\":\"" + u + "\"}]\n"
                      "binary [\"DLMessageStatusResponse\",0," + empty + ",{}]\n"
                      "binary [\"DLMessageStatusResponse\",0," + empty + ",123456789]\n"
                      "binary [\"DLMessageStatusResponse\",0," + empty + "," + empty + "]\n"
                      "binary [\"DLMessageStatusResponse\",-1," + empty + "," + empty + "]\n"
                      "binary [\"DLMessageStatusResponse\",0," + empty + ",{\"B.txt\":{" + listed + "3" + when +
                      ",\"a.txt\":{" + listed + "11" + when + ",\"cut\":{" + listed + "2" + when +
                      ",\"deep\":{\"DLFileType\":\"DLFileTypeDirectory\",\"DLFileSize\":0" + when +
                      ",\"empty\":{" + listed + "0" + when + ",\"err\":{" + listed + "7" + when + "}]\n"
                      "binary [\"DLMessageStatusResponse\",0," + empty + ",{}]\n"
                      "binary [\"DLMessageStatusResponse\",0," + empty + ",{}]\n"
                      "binary [\"DLMessageStatusResponse\",0," + empty + ",{}]\n"
                      "binary [\"DLMessageStatusResponse\",0," + empty + ",{}]\n"
                      "binary [\"DLMessageStatusResponse\",-13,\"Multi status\",{\"" + u +
                      "/missing\":{\"DLFileErrorString\":\"not found\",\"DLFileErrorCode\":-6}}]\n"
                      "binary [\"DLMessageStatusResponse\",-1,\"Operation not supported\"," + empty + "]\n");
}

// ".." is dropped, not resolved, so it never cancels the component before it: "a/../../.." gives
// /r/a, not /r. Only whole components count, which is why "..a" and "b.." are kept as ordinary
// names.
TEST(BackupLoop, JoinsOnlyThePlainComponentsOfAPhonePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/r"},
      {"a/b", "/r/a/b"},
      {"/a//b/", "/r/a/b"},
      {"../../a/./b", "/r/a/b"},
      {"a/../../..", "/r/a"},
      {"./.", "/r"},
      {"..a/b..", "/r/..a/b.."},
  };
  for (const auto& [device, host] : cases) EXPECT_EQ(join_device_path("/r", device), fs::path(host)) << device;
}

// Checks the edges of the record size. An empty file has no data record at all, exactly 32,768
// bytes make one record with no empty one after it, and 40,000 bytes split into 32,768 and 7,232.
// An empty request list still gets a finished stream and status 0.
TEST(BackupLoop, DownloadsGoInRecordsOfAtMost32KiB) {
  test_support::TempDir tmp;
  const std::string u = kUdid;
  Bytes exact(32'768, 'x'), longer(40'000, 'y');
  fs::create_directories(tmp.path / u);
  test_support::write_file(tmp.path / u / "none", Bytes{});
  test_support::write_file(tmp.path / u / "exact", exact);
  test_support::write_file(tmp.path / u / "longer", longer);
  RecordingDelegate delegate(tmp.path);
  PhoneScript script;
  script.expect(backup_request())
      .send(message({"DLMessageDownloadFiles", Array()}))
      .expect_download(std::vector<DownloadedFile>{})
      .expect_status(0, std::nullopt, Dictionary())
      .send(message({"DLMessageDownloadFiles", Array{Value(u + "/none"), Value(u + "/exact"), Value(u + "/longer")}}))
      .expect_download(std::vector<DownloadedFile>{{u + "/none", {}, {}, std::nullopt},
                                                   {u + "/exact", exact, {32'768}, std::nullopt},
                                                   {u + "/longer", longer, {32'768, 7'232}, std::nullopt}})
      .expect_status(0, std::nullopt, Dictionary())
      .send(message({"DLMessageDisconnect"}));
  auto run = run_backup(std::move(script), delegate, tmp.path);
  ASSERT_TRUE(run.result) << run.result.error().text();
  // A disconnect is a normal end, so the run succeeds but has no dictionary to give.
  EXPECT_EQ(*run.result, std::nullopt);
  EXPECT_EQ(run.phone.mismatches, std::vector<std::string>{});
}

// Reports come at a message's end and, during an upload, when the received bytes pass a threshold.
// The expected table lists every report, so one too many fails the test as surely as one missing.
TEST(BackupLoop, ProgressFollowsBytesAndPercents) {
  test_support::TempDir tmp;
  RecordingDelegate delegate(tmp.path);
  UploadStream small, large;
  small.file("f/small").data("hello").done().end();
  large.file("f/one").generated(200'000, 32'768, 1).done().file("f/two").generated(200'000, 32'768, 2).done().end();
  // The percent is the fourth element of a removal but the third of an upload, hence the extra
  // dictionary before it.
  auto removal = [](Value percent) { return message({"DLMessageRemoveFiles", Array(), Dictionary(), percent}); };
  PhoneScript script;
  script.expect(backup_request())
      .send(message({"DLMessageUploadFiles", Dictionary(), 10.0}))
      .send_upload(small)
      .expect_status(0, std::nullopt, Dictionary())
      .send(message({"DLMessageUploadFiles", Dictionary(), 50.0, 400'000}))
      .send_upload(large)
      .expect_status(0, std::nullopt, Dictionary());
  // A percent moves the estimate only when it is a finite real above 0; a lower one never lowers it.
  const Value percents[] = {Value(60.0), Value(0.0), Value(70), Value(std::nan("")),
                            Value(std::numeric_limits<double>::infinity()), Value(-5.0), Value(55.0)};
  // Of these seven only 60.0 and 55.0 lead to a report. The integer 70 is ignored although it is a
  // sensible number, because only a real counts.
  for (const Value& percent : percents) script.send(removal(percent)).expect_status(0, std::nullopt, Dictionary());
  // The infinite percent is ignored, but the upload's 5 bytes still count, so its end is reported
  // at the old 60.
  script.send(message({"DLMessageUploadFiles", Dictionary(), std::numeric_limits<double>::infinity()}))
      .send_upload(small)
      .expect_status(0, std::nullopt, Dictionary())
      .send(message({"DLMessageDisconnect"}));
  auto run = run_backup(std::move(script), delegate, tmp.path);
  ASSERT_TRUE(run.result) << run.result.error().text();
  EXPECT_EQ(run.phone.mismatches, std::vector<std::string>{});

  struct Seen {
    std::uint64_t bytes_done, announced, total;
    double percent;
  };
  // bytes_done starts again with each message, while the total runs on. In the second row, one
  // file of 200,000 bytes and two records of 32,768 make 265,536, the first sum past 262,144; the
  // 5 bytes from before make the total 265,541. The percent moves from 10 towards 50 by 265,536 /
  // 400,000 = 0.66384, giving 36.5536.
  const Seen expected[] = {
      {5, 0, 5, 10},                                      // the first message's end
      {265'536, 400'000, 265'541, 10 + 40 * 0.66384},     // the record that crosses 262,144 bytes
      {400'000, 400'000, 400'005, 50},                    // the second message's end
      {0, 0, 400'005, 60},                                // the removal at 60
      {0, 0, 400'005, 60},                                // the removal at 55 lowers nothing
      {5, 0, 400'010, 60},                                // an infinite percent is ignored
  };
  // Has to be an ASSERT: with fewer reports than rows, the loop below would read past the end.
  ASSERT_EQ(delegate.progress.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const BackupProgress& p = delegate.progress[i];
    EXPECT_EQ(p.bytes_done, expected[i].bytes_done);
    EXPECT_EQ(p.announced_bytes, expected[i].announced);
    EXPECT_EQ(p.bytes_total, expected[i].total);
    EXPECT_NEAR(p.percent, expected[i].percent, 1e-9);
    // The estimate scales the total up by the percent and drops the fraction: 5 bytes at 10
    // percent give 50, and 400,005 at 50 give 800,010. The same order of operations is used here,
    // since the comparison is exact.
    EXPECT_EQ(p.estimated_total_bytes, static_cast<std::uint64_t>(static_cast<double>(p.bytes_total) / (p.percent / 100)));
  }
}

// How the loop ends when the phone stops, cuts its stream or sends what cannot be served.
TEST(BackupLoop, EndsAsThePhoneOrTheDelegateDecides) {
  // Kept as raw bytes, because its size is the base from which the cuts inside the upload stream
  // are counted.
  const Bytes upload_frame = test_support::dl_frame(message({"DLMessageUploadFiles", Dictionary()}));
  UploadStream upload;
  upload.file("f/a").data("0123456789").done().end();
  struct Case {
    const char* name;
    PhoneScript script;
    std::set<std::string> failing;
    std::string error;  // the LinkError's text, empty for an ending without one
  };
  // Lets the phone send only the first `bytes` bytes of the frame and the stream. The status in
  // the script is never reached, as the loop ends without answering.
  auto cut_at = [&](std::uint64_t bytes) {
    PhoneScript script;
    script.expect(backup_request()).send_raw(upload_frame).send_upload(upload).expect_status(0).cut_after(bytes);
    return script;
  };
  // The cuts fall at different depths: 2 bytes into the first frame, then 4 bytes of name length
  // plus 2 more into the stream, then inside a record, and last just one byte short of the whole
  // stream. "f/a" makes the delegate refuse the writer, "f/a:write" lets it open and fails the
  // writing.
  Case cases[] = {
      {"final message without a dictionary", PhoneScript().expect(backup_request()).send(message({"DLMessageProcessMessage", "x"})), {}, ""},
      {"disconnect", PhoneScript().expect(backup_request()).send(message({"DLMessageDisconnect"})), {}, ""},
      {"closed", PhoneScript().expect(backup_request()), {}, "device socket io failed"},
      {"cut in a frame's length", cut_at(2), {}, "device socket io failed"},
      {"cut in a name", cut_at(upload_frame.size() + 6), {}, "device socket io failed"},
      {"cut in a record", cut_at(upload_frame.size() + 30), {}, "device socket io failed"},
      {"cut before the stream's end", cut_at(upload_frame.size() + upload.size() - 1), {}, "device socket io failed"},
      {"refused writer", PhoneScript().expect(backup_request()).send_raw(upload_frame).send_upload(upload), {"f/a"},
       "internal error"},
      {"failed write", PhoneScript().expect(backup_request()).send_raw(upload_frame).send_upload(upload), {"f/a:write"},
       "internal error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    RecordingDelegate delegate(tmp.path);
    delegate.failing = c.failing;
    auto run = run_backup(std::move(c.script), delegate, tmp.path);
    EXPECT_EQ(run.phone.mismatches, std::vector<std::string>{});
    // An ending without an error gives no dictionary here, even for the final message, whose
    // second element is a string.
    if (c.error.empty()) {
      ASSERT_TRUE(run.result) << run.result.error().text();
      EXPECT_EQ(*run.result, std::nullopt);
      continue;
    }
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text(), c.error);
    // A stream that stops early must show as an unexpected end, not as some other socket failure;
    // the error's text alone would not tell them apart.
    if (run.result.error().is<LinkError::Socket>()) {
      EXPECT_EQ(run.result.error().get<LinkError::Socket>()->error.kind(), core::IoError::Kind::UnexpectedEof);
    }
    // No ending writes anything to the phone: after the request, nothing.
    EXPECT_EQ(run.phone.frames.size(), 1u);
    EXPECT_TRUE(run.phone.trailing.empty());
  }

  // A write that fails passes the system's text on; the writer's file got nothing.
  test_support::TempDir tmp;
  RecordingDelegate delegate(tmp.path);
  delegate.failing = {"f/a:write"};
  auto failed = run_in_memory(concat({upload_frame, upload.bytes()}), delegate, tmp.path);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<LinkError::InternalError>());
  EXPECT_EQ(failed.error().get<LinkError::InternalError>()->detail, "No space left on device (os error 28)");
  // A file whose write failed on the host is not reported as finished, unlike one that the phone
  // itself ended with an error.
  EXPECT_EQ(delegate.finished, std::vector<std::string>{});
}

TEST(BackupLoop, ABackupNeedsASource) {
  test_support::TempDir tmp;
  RecordingDelegate delegate(tmp.path);
  auto run = run_backup(PhoneScript(), delegate, tmp.path, std::nullopt);
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().is<LinkError::InvalidHostID>());
  // The check comes before any work: not even the backup's folder is made, and the phone gets no
  // byte.
  EXPECT_EQ(delegate.calls, std::vector<std::string>{});
  EXPECT_TRUE(run.phone.frames.empty());
  EXPECT_TRUE(run.phone.trailing.empty());
}

// What a phone announces never sizes a buffer: records reach the writer in pieces of at most 64 KiB,
// and a name longer than 64 KiB is refused before it is read.
TEST(BackupLoop, AnnouncedLengthsAreBounded) {
  test_support::TempDir tmp;
  const Bytes upload_frame = test_support::dl_frame(message({"DLMessageUploadFiles", Dictionary()}));
  Bytes content(200'000);
  // The values wrap at 256 (index 37 gives 259, stored as 3), so a byte lost or doubled between
  // two pieces shifts what follows and shows in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  UploadStream big;
  // The first name is exactly 65,536 bytes long and must pass, as the limit is inclusive; the
  // cases below start one byte above it.
  big.file("f/big", std::string(65'536, 'n')).data(content).done().end();
  RecordingDelegate delegate(tmp.path);
  auto served = run_in_memory(concat({upload_frame, big.bytes(), test_support::dl_frame(message({"DLMessageDisconnect"}))}),
                              delegate, tmp.path);
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_EQ(test_support::read_file(tmp.path / "f/big"), content);
  EXPECT_LE(delegate.largest_write, 65'536u);
  // Without this, a delegate that recorded no write at all would meet the upper bound with 0.
  EXPECT_GT(delegate.largest_write, 0u);

  struct Case {
    std::uint32_t first_length, name_length;
    const char* error;
  };
  // The limit holds for both names of a file. In the first case the first name is already too
  // long, so its name_length is not used; the other two pass a one-byte first name and fail on the
  // second.
  const Case cases[] = {
      {65'537, 1, "an upload name of 65537 bytes, more than the 65536 allowed"},
      {1, 65'537, "an upload name of 65537 bytes, more than the 65536 allowed"},
      {1, UINT32_MAX, "an upload name of 4294967295 bytes, more than the 65536 allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The first name's length, then (when it is allowed) its one byte and the file name's length.
    Bytes stream = {static_cast<std::uint8_t>(c.first_length >> 24), static_cast<std::uint8_t>(c.first_length >> 16),
                    static_cast<std::uint8_t>(c.first_length >> 8), static_cast<std::uint8_t>(c.first_length)};
    // Where reading must stop: after the frame and the first length, or, when that name is
    // allowed, 5 bytes further on, past its one byte and the second length.
    std::size_t refused_after = upload_frame.size() + 4;
    if (c.first_length == 1) {
      stream.push_back('n');
      for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<std::uint8_t>(c.name_length >> shift));
      refused_after += 1 + 4;
    }
    // Leaves enough bytes for a name of 65,537 to be read in full, so for that length a refusal
    // can't be mistaken for the input running out.
    stream.resize(stream.size() + 70'000, 'x');
    RecordingDelegate refusing(tmp.path);
    std::size_t position = 0;
    auto result = run_in_memory(concat({upload_frame, stream}), refusing, tmp.path, &position);
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<LinkError::UnexpectedResponse>());
    EXPECT_EQ(result.error().get<LinkError::UnexpectedResponse>()->what, c.error);
    // Proves that the length alone decided: not one byte of the refused name was taken from the
    // stream.
    EXPECT_EQ(position, refused_after);
    EXPECT_EQ(refusing.calls, std::vector<std::string>{});
  }
}

// A path holding a NUL byte would name another file at the system's interface: the kept Manifest.db
// for "UDID/Manifest.db" NUL "x". No such path reaches the delegate.
TEST(BackupLoop, PathsHoldingANulByteNeverReachTheDelegate) {
  test_support::TempDir tmp;
  const std::string u = kUdid;
  // The NUL is added as a one-character std::string, since a C string would end at it and the "x"
  // would be lost.
  const std::string nul_path = u + "/Manifest.db" + std::string(1, '\0') + "x";
  fs::create_directories(tmp.path / u);
  test_support::write_file(tmp.path / u / "Manifest.db", Bytes{'k', 'e', 'p', 't'});
  RecordingDelegate delegate(tmp.path);

  // The NUL stands once in the source and once in the target of a move, because both ends have to
  // be checked.
  Dictionary move_from, move_to;
  move_from.insert(nul_path, Value(u + "/y"));
  move_to.insert(u + "/y", Value(nul_path));
  Dictionary download_failure;
  // The failure is reported for the file with code -1, where a missing file has -6; the request as
  // a whole still ends with -13.
  download_failure.insert(nul_path, dict({{"DLFileErrorString", "invalid string was passed"}, {"DLFileErrorCode", -1}}));
  PhoneScript script;
  // Each kind of request fails in its own form: a plain -1 for the folder, -1 with an empty
  // dictionary for move, remove and copy, and 0 with an empty listing for the directory, the same
  // answer a refused directory gets.
  script.expect(backup_request())
      .send(message({"DLMessageCreateDirectory", nul_path}))
      .expect_status(-1)
      .send(message({"DLMessageMoveFiles", move_from}))
      .expect_status(-1, std::nullopt, Dictionary())
      .send(message({"DLMessageMoveItems", move_to}))
      .expect_status(-1, std::nullopt, Dictionary())
      .send(message({"DLMessageRemoveFiles", Array{Value(nul_path)}}))
      .expect_status(-1, std::nullopt, Dictionary())
      .send(message({"DLMessageCopyItem", nul_path, u + "/z"}))
      .expect_status(-1, std::nullopt, Dictionary())
      .send(message({"DLMessageCopyItem", u + "/z", nul_path}))
      .expect_status(-1, std::nullopt, Dictionary())
      .send(message({"DLContentsOfDirectory", nul_path}))
      .expect_status(0, std::nullopt, Dictionary())
      .send(message({"DLMessageDownloadFiles", Array{Value(nul_path)}}))
      .expect_download(std::vector<DownloadedFile>{{nul_path, {}, {}, "invalid string was passed"}})
      .expect_status(-13, "Multi status", download_failure);
  // The upload has to come last, since it ends the loop instead of being answered with a status.
  UploadStream upload;
  upload.file(nul_path).data("replaced").done().end();
  script.send(message({"DLMessageUploadFiles", Dictionary()})).send_upload(upload);

  auto run = run_backup(std::move(script), delegate, tmp.path);
  EXPECT_EQ(run.phone.mismatches, std::vector<std::string>{});
  ASSERT_FALSE(run.result);
  ASSERT_TRUE(run.result.error().is<LinkError::UnexpectedResponse>());
  EXPECT_EQ(run.result.error().get<LinkError::UnexpectedResponse>()->what, "an uploaded file's name holds a NUL byte");
  // This call comes from the start of the backup; none of the requests added another.
  EXPECT_EQ(delegate.calls, std::vector<std::string>{"create_folder " + u});
  // The path cut off at its NUL byte would have named this file, and the upload would have put
  // "replaced" in it.
  EXPECT_EQ(text_of_file(tmp.path / u / "Manifest.db"), "kept");
}

}  // namespace
}  // namespace tarnik::link
