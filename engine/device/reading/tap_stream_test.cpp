/*
 * Checks the tap against the real message loop and against fixed expectations. A delegate under
 * the loop takes one tap event whenever a file finishes, and expect_agreement() then compares
 * names, kinds and codes with what the script sent. The same upload is tried over a socket, byte
 * by byte, and through a read-ahead buffer, because the tap must not depend on how the bytes are
 * split. The last test feeds malformed input and checks both the lost-step text and that reads
 * still pass everything through.
 */
#include "engine/device/reading/tap_stream.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "engine/core/async/memory_stream.hpp"
#include "engine/core/async/read_ahead.hpp"
#include "engine/core/plist/plist.hpp"
#include "engine/device-link/backup_loop.hpp"
#include "tests/support/files.hpp"
#include "tests/support/recording_delegate.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/scripted_phone.hpp"

namespace tarnik::device {
namespace {

namespace fs = std::filesystem;
using core::plist::Array;
using core::plist::Dictionary;
using core::plist::Value;
using test_support::Bytes;
using test_support::concat;
using test_support::PhoneScript;
using test_support::ScriptedPhone;
using test_support::UploadEnd;
using test_support::UploadStream;
using test_support::run_task;

Value message(std::initializer_list<Value> elements) { return Value(Array(elements)); }

Bytes upload_frame() { return test_support::dl_frame(message({"DLMessageUploadFiles", Dictionary(), 10.0})); }

// Big-endian, as the stream's length fields are: u32(65'537) gives 00 01 00 01. Tests use it to
// write lengths that the helpers would not produce, with or without the bytes they promise.
Bytes u32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

TapEventKind kind_of(UploadEnd end) {
  switch (end) {
    case UploadEnd::Done: return TapEventKind::Done;
    case UploadEnd::Errored: return TapEventKind::Errored;
    case UploadEnd::Cut: return TapEventKind::Cut;
  }
  // Reached only by a value outside the enumerators; it gives the function a result on every path.
  return TapEventKind::Done;
}

// A delegate that, like the keep delegate, takes one tap event for every file the loop finishes.
class TapCheckingDelegate : public test_support::RecordingDelegate {
 public:
  TapCheckingDelegate(fs::path root, std::shared_ptr<TapState> tap) : RecordingDelegate(std::move(root)), tap(std::move(tap)) {}
  void file_finished(std::string_view device_path) override {
    RecordingDelegate::file_finished(device_path);
    // The event must be waiting at this moment. If the tap were behind the loop, nullopt would be
    // stored and expect_agreement() would fail on it.
    events.push_back(tap->take_event());
  }
  std::shared_ptr<TapState> tap;
  std::vector<std::optional<TapEvent>> events;  // the event taken at each file_finished
};

// Every file the loop finishes meets an event of the same name whose kind is how the phone ended it.
void expect_agreement(const TapCheckingDelegate& delegate, const std::vector<test_support::UploadedFile>& sent) {
  // The sizes must be fatal checks, since the loop below indexes all three vectors by the same i.
  ASSERT_EQ(delegate.finished.size(), sent.size());
  ASSERT_EQ(delegate.events.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(delegate.events[i].has_value());
    EXPECT_EQ(delegate.events[i]->name, delegate.finished[i]);
    EXPECT_EQ(delegate.events[i]->kind, kind_of(sent[i].end));
    // A Done event carries the low byte of the end record's length. That record holds nothing but
    // its code, so its length, and the expected value, is 1.
    EXPECT_EQ(delegate.events[i]->code, sent[i].end == UploadEnd::Errored ? sent[i].code
                                        : sent[i].end == UploadEnd::Done  ? 1
                                                                          : 0);
  }
}

// The tap beside the loop, on the same bytes from the scripted phone over a socket.
TEST(TapStream, AgreesWithTheLoopOnEveryUploadedFile) {
  struct Case {
    const char* name;
    UploadStream first, second;
  };
  Case cases[4];
  cases[0].name = "files ended every way";
  // Covers the three kinds of end in one stream, plus a file that ends without any data, which
  // must still produce its own Done event.
  cases[0].first.file("d/a").data("hello ").data("world").done().file("d/b").data("part").error(6, "no space")
      .file("d/c").data("xy").cut().file("d/empty").done().end();
  // A file without records produces no event, so the event taken for d/after shows that the
  // skipped name did not stay behind.
  cases[0].second.file("d/skipped").no_records().file("d/after").data("1").done().end();
  cases[1].name = "names that are not UTF-8";
  // The bytes FF and FE never occur in UTF-8, and E2 82 is a three-byte character missing its last
  // byte. The tap must replace them just as the loop does, or the names differ. The literal is
  // split because "bad" consists of hex digits that would otherwise extend the escape.
  cases[1].first.file("d/\xff\xfe" "bad", "\xc0").data("x").done().file("d/ok\xe2\x82").error(9, "").end();
  cases[1].second.end();
  cases[2].name = "streams ended at a file name";
  // Here the stream stops at the file-name length, after a device name, instead of at the
  // device-name length. The tap must return to reading frames from both places.
  cases[2].first.file("d/one").data("1").done().end_after_first_name("device");
  cases[2].second.file("d/two").data("2").cut().end_after_first_name("x");
  cases[3].name = "generated records";
  // Data well beyond the small cases, so that skipping by count has to carry on over many reads.
  cases[3].first.file("d/big").generated(300'000, 32'768, 3).done().end();
  cases[3].second.file("d/big2").generated(70'000, 65'536, 4).error(17, "gone").end();

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    PhoneScript script;
    // The two upload messages differ in their elements after the tag. The tap looks only at the
    // first string, so both count under the same name and both open an upload stream.
    script.expect()
        .send_raw(upload_frame())
        .send_upload(c.first)
        .expect()
        .send(message({"DLMessageGetFreeDiskSpace"}))
        .expect()
        .send(message({"DLMessageUploadFiles", Dictionary()}))
        .send_upload(c.second)
        .expect()
        .send(message({"DLMessageDisconnect"}));
    ScriptedPhone phone(std::move(script));
    asio::io_context context;
    // The stream moves into the connection below, so this second handle is the only way the test
    // can still reach the parse state.
    auto [stream, tap] = new_tap_stream(phone.host_stream(context));
    link::MobileBackup2Client client{link::DeviceConnection("tarnik-import", std::move(stream)), 2.1};
    client.connection.set_udid("00008030-ab");
    TapCheckingDelegate delegate(tmp.path, tap);
    auto result = run_task(context, link::request_backup(client, tmp.path, std::nullopt, std::nullopt, delegate));
    // Dropping the stream lets go of our end of the socket before the phone's script is finished.
    // The tap state lives on through the shared handle and is read below.
    client.connection.take_stream().reset();
    auto transcript = phone.finish();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(transcript.mismatches, std::vector<std::string>{});

    auto sent = c.first.files();
    sent.insert(sent.end(), c.second.files().begin(), c.second.files().end());
    expect_agreement(delegate, sent);
    // Together with the one event taken per finished file, an empty queue shows that the tap
    // produced no surplus events.
    EXPECT_EQ(tap->queued_events(), std::vector<TapEvent>{});
    auto summary = read_tap_summary(*tap);
    EXPECT_TRUE(summary.healthy);
    EXPECT_EQ(summary.message_counts, (std::map<std::string, std::uint64_t>{
                                          {"DLMessageDisconnect", 1}, {"DLMessageGetFreeDiskSpace", 1},
                                          {"DLMessageUploadFiles", 2}}));
  }
}

// The tap fed one byte per read: every length and name arrives split anywhere.
TEST(TapStream, OneBytePerReadGivesWhatOneWholeFeedGives) {
  UploadStream upload;
  upload.file("d/a", "first").data("hello").data("world").done().file("d/\xff" "b").data("x").error(6, "text")
      .file("d/c").data("12").cut().file("d/skip").no_records().end();
  const Bytes input = concat({upload_frame(), upload.bytes(), test_support::dl_frame(message({"DLMessageDisconnect"}))});

  TapState whole;
  whole.feed(input);
  TapState split;
  // Each span points at the loop's own variable, which works because feed() copies what it needs
  // before it returns.
  for (std::uint8_t byte : input) split.feed(std::span(&byte, 1));
  EXPECT_EQ(split.queued_events(), whole.queued_events());
  EXPECT_EQ(read_tap_summary(split).message_counts, read_tap_summary(whole).message_counts);
  // Fixed values, because two feeds that were wrong in the same way would still equal each other.
  // FF becomes U+FFFD, written EF BF BD, and d/skip is absent.
  EXPECT_EQ(whole.queued_events(), (std::vector<TapEvent>{{"d/a", TapEventKind::Done, 1},
                                                         {"d/\xef\xbf\xbd" "b", TapEventKind::Errored, 6},
                                                         {"d/c", TapEventKind::Cut, 0}}));

  // The same through the stream, under the loop, each read giving one byte.
  test_support::TempDir tmp;
  auto [stream, tap] = new_tap_stream(std::make_unique<core::async::MemoryStream>(input, 1));
  link::DeviceConnection connection("tarnik-import", std::move(stream));
  TapCheckingDelegate delegate(tmp.path, tap);
  // Runs the message loop alone, without a backup request, so the input starts directly with the
  // phone's upload frame.
  auto result = run_task(link::process_backup_messages(connection, tmp.path, delegate));
  ASSERT_TRUE(result) << result.error().text();
  expect_agreement(delegate, upload.files());
  EXPECT_EQ(read_tap_summary(*tap).message_counts, read_tap_summary(whole).message_counts);
}

// The tap and the loop over a stream read ahead, as a reading reads the phone: whatever the sizes in
// which the bytes arrive and wherever the read-ahead buffer ends (inside a frame, a name, a record's
// header or its data), every finished file meets its own event and the tap counts what it counted fed
// whole. A stream that ends inside a record ends the loop as a cut stream, with the files before the
// cut matched and nothing more queued.
TEST(TapStream, AgreesWithTheLoopOverAStreamReadAhead) {
  UploadStream upload;
  upload.file("d/a", "first").data("hello").data("world").done().file("d/big").generated(100'000, 32'768, 5).done()
      .file("d/\xff" "b").data("x").error(6, "text").file("d/c").data("12").cut().file("d/skip").no_records().end();
  const Bytes frame = upload_frame();
  const Bytes input = concat({frame, upload.bytes(), test_support::dl_frame(message({"DLMessageDisconnect"}))});
  TapState whole;
  whole.feed(input);
  // Cut 60,000 bytes into the second file's data: only the first file has ended.
  const Bytes cut(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(frame.size() + 60'000));
  // d/big is still in its data at the cut, so d/a is the only file that may have an event.
  const std::vector<test_support::UploadedFile> before_cut(upload.files().begin(), upload.files().begin() + 1);

  // Five piece sizes, three capacities and both endings give 30 runs. The sizes 4'099 and 32'773
  // lie just above powers of two, so piece ends drift against the 4'096-byte buffer and the
  // records instead of lining up with them.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4'099}, std::size_t{32'773}, SIZE_MAX}) {
    for (std::size_t capacity : {std::size_t{5}, std::size_t{4'096}, core::async::kReadAhead}) {
      for (bool is_cut : {false, true}) {
        SCOPED_TRACE(testing::Message() << "piece " << piece << " capacity " << capacity << " cut " << is_cut);
        test_support::TempDir tmp;
        const Bytes& bytes = is_cut ? cut : input;
        // The tap wraps the read-ahead stream, not the other way round, so it sees bytes when the
        // loop takes them rather than when they are buffered.
        auto [stream, tap] =
            new_tap_stream(core::async::read_ahead(std::make_unique<core::async::MemoryStream>(bytes, piece), capacity));
        link::DeviceConnection connection("tarnik-import", std::move(stream));
        TapCheckingDelegate delegate(tmp.path, tap);
        auto result = run_task(link::process_backup_messages(connection, tmp.path, delegate));
        if (is_cut) {
          ASSERT_FALSE(result);
          // The error must be of the socket kind; the pointer is null for any other, hence the
          // fatal check before it is used.
          const auto* socket = result.error().get<link::LinkError::Socket>();
          ASSERT_NE(socket, nullptr) << result.error().text();
          EXPECT_EQ(socket->error.kind(), core::IoError::Kind::UnexpectedEof);
          expect_agreement(delegate, before_cut);
          // The disconnect message lies beyond the cut, so only the upload frame has been counted.
          EXPECT_EQ(read_tap_summary(*tap).message_counts,
                    (std::map<std::string, std::uint64_t>{{"DLMessageUploadFiles", 1}}));
        } else {
          ASSERT_TRUE(result) << result.error().text();
          expect_agreement(delegate, upload.files());
          EXPECT_EQ(read_tap_summary(*tap).message_counts, read_tap_summary(whole).message_counts);
        }
        // Holds for the cut runs too: input that stops inside a record leaves the tap waiting for
        // more bytes, which is not a lost step.
        EXPECT_TRUE(read_tap_summary(*tap).healthy);
        EXPECT_EQ(tap->queued_events(), std::vector<TapEvent>{});
      }
    }
  }
}

// A binary property list ["DLMessageUploadFiles"] whose one string is written in UTF-16.
Bytes utf16_named_frame() {
  const std::u16string name = u"DLMessageUploadFiles";
  // After the 8-byte signature, the array object sits at offset 8 and the string object at offset
  // 10. The string has 20 units, too many for the length bits of its marker byte, so the length
  // follows as a separate integer.
  Bytes body = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xA1, 0x01, 0x6F, 0x10, static_cast<std::uint8_t>(name.size())};
  for (char16_t unit : name) {
    body.push_back(static_cast<std::uint8_t>(unit >> 8));
    body.push_back(static_cast<std::uint8_t>(unit));
  }
  // The signature, the array, the string's header and 40 bytes of text put the table at 8 + 2 + 3
  // + 40 = 53, which fits in one byte.
  const auto table = static_cast<std::uint8_t>(body.size());
  body.insert(body.end(), {8, 10});                     // the offset table: two 1-byte offsets
  body.insert(body.end(), {0, 0, 0, 0, 0, 0, 1, 1});  // unused, sort version, offset and ref sizes
  // The trailer's last three fields, each 8 bytes big-endian: two objects, object 0 as the root,
  // and the table's offset.
  for (std::uint64_t field : {std::uint64_t{2}, std::uint64_t{0}, std::uint64_t{table}})
    for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(field >> shift));
  return test_support::dl_frame_around(body);
}

TEST(TapStream, LosesStepOnWhatItCannotParse) {
  const Bytes disconnect = test_support::dl_frame(message({"DLMessageDisconnect"}));
  UploadStream one;
  one.file("d/a").data("1").done().end();
  struct Case {
    const char* name;
    Bytes input;
    std::optional<std::string> lost;
    std::vector<TapEvent> events;
    std::map<std::string, std::uint64_t> counts;
  };
  // Each case gives the input and the lost-step text, queued events and counts expected after it.
  // The two 512 MiB cases stand on either side of the frame limit: one byte over is refused from
  // the length alone, while the frame at the limit stays incomplete after its 100 bytes and loses
  // nothing.
  const Case cases[] = {
      {"a frame over 512 MiB", concat({u32(536'870'913), Bytes(100, 0)}), "a message claimed 536870913 bytes", {}, {}},
      {"a frame at 512 MiB is taken", concat({u32(536'870'912), Bytes(100, 0)}), std::nullopt, {}, {}},
      {"an integer tag", test_support::dl_frame(message({7, "DLMessageUploadFiles"})), "a message without a readable tag", {}, {}},
      {"an empty frame", u32(0), "a message without a readable tag", {}, {}},
      {"a UTF-16 name", concat({utf16_named_frame(), one.bytes()}), std::nullopt, {{"d/a", TapEventKind::Done, 1}},
       {{"DLMessageUploadFiles", 1}}},
      {"an XML frame", concat({test_support::dl_frame(message({"DLMessageUploadFiles"}), true), one.bytes()}),
       std::nullopt, {{"d/a", TapEventKind::Done, 1}}, {{"DLMessageUploadFiles", 1}}},
      {"a device-name length of 0 ends the stream", concat({upload_frame(), u32(0), disconnect}), std::nullopt, {},
       {{"DLMessageUploadFiles", 1}, {"DLMessageDisconnect", 1}}},
      {"a file-name length of 0 ends the stream", concat({upload_frame(), u32(1), Bytes{'x'}, u32(0), disconnect}),
       std::nullopt, {}, {{"DLMessageUploadFiles", 1}, {"DLMessageDisconnect", 1}}},
      {"a device name over 64 KiB", concat({upload_frame(), u32(65'537)}), "a device name of 65537 bytes", {},
       {{"DLMessageUploadFiles", 1}}},
      {"a file name over 64 KiB", concat({upload_frame(), u32(1), Bytes{'x'}, u32(65'537)}), "a file name of 65537 bytes",
       {}, {{"DLMessageUploadFiles", 1}}},
      {"nothing after losing step", concat({disconnect, u32(0), upload_frame(), one.bytes(), disconnect}),
       "a message without a readable tag", {}, {{"DLMessageDisconnect", 1}}},
      {"queued events go with the step", concat({upload_frame(), one.bytes(), u32(0)}),
       "a message without a readable tag", {}, {{"DLMessageUploadFiles", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Through the stream: every read still gives its bytes.
    auto [stream, tap] = new_tap_stream(std::make_unique<core::async::MemoryStream>(c.input, 7));
    // Collects what the reader receives, so that the comparison below covers the bytes after the
    // point where the tap gave up as well.
    Bytes read_back;
    for (;;) {
      std::uint8_t buffer[64];
      auto n = run_task(stream->read_some(buffer));
      ASSERT_TRUE(n);
      // Zero bytes mark the end of the memory stream, not a failure.
      if (*n == 0) break;
      read_back.insert(read_back.end(), buffer, buffer + *n);
    }
    EXPECT_EQ(read_back, c.input);
    auto summary = read_tap_summary(*tap);
    EXPECT_EQ(summary.lost_step, c.lost);
    EXPECT_EQ(summary.healthy, !c.lost.has_value());
    EXPECT_EQ(tap->queued_events(), c.events);
    // Counts gathered before the step was lost remain; frames after it add nothing, as the second
    // disconnect message in one case shows.
    EXPECT_EQ(summary.message_counts, c.counts);
  }

  // Losing step from outside, as a delegate does, on a tap that is still parsing well: the one
  // waiting event must go and the given text must be kept.
  TapState state;
  state.feed(concat({upload_frame(), one.bytes()}));
  ASSERT_EQ(state.queued_events().size(), 1u);
  lose_step(state, "no end seen for d/a");
  EXPECT_EQ(state.queued_events(), std::vector<TapEvent>{});
  EXPECT_EQ(read_tap_summary(state).lost_step, "no end seen for d/a");
}

}  // namespace
}  // namespace tarnik::device
