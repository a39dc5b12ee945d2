/*
 * Checks the manifest byte for byte as well as value by value. A test fills a messages database
 * through the builder, and make() opens it as a store, renders the transcript and builds the
 * manifest from both. The bytes must come back unchanged from python_layout(), in one test also
 * from the JSON library's dump(2), and a parsed copy is read for single values. The refusal test
 * runs these steps itself, because make() expects the manifest to succeed.
 */
#include "engine/transcript/manifest.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "engine/core/encoding.hpp"
#include "tests/support/message_stores.hpp"

namespace tarnik::transcript {
namespace {

using namespace messages;
using namespace messages::testing;
using test_support::MessagesDbBuilder;
using Json = nlohmann::ordered_json;


// Python's json module, reading our bytes and writing them again in the same layout.
std::string python_layout(const std::string& manifest) {
  TempDir dir;
  write_file(dir.path / "m.json", Bytes(manifest.begin(), manifest.end()));
  // OrderedDict keeps the keys in the order read, ensure_ascii=False leaves non-ASCII text as
  // UTF-8 and newline='' stops newline translation, so a difference from the input lies in the
  // layout or the escaping. json.dumps adds no final newline, so a manifest that ended in one
  // would differ too.
  std::string command = "/usr/bin/python3 -c \"import json,sys,collections; d=json.load(open(sys.argv[1], "
                        "encoding='utf-8'), object_pairs_hook=collections.OrderedDict); "
                        "open(sys.argv[2], 'w', encoding='utf-8', newline='').write(json.dumps(d, indent=2, "
                        "ensure_ascii=False))\" " +
                        (dir.path / "m.json").string() + " " + (dir.path / "p.json").string();
  // EXPECT rather than ASSERT: GoogleTest's ASSERT macros return without a value, which a function
  // returning a string cannot do.
  EXPECT_EQ(run_command(command).status, 0);
  Bytes out = read_file(dir.path / "p.json");
  return {out.begin(), out.end()};
}

struct Made {
  Store store;
  Transcript transcript;
  std::string bytes;
};

// Seconds since 1970 and nanoseconds within the second: 1709647629 is 2024-03-05 14:07:09 UTC, and
// 250'000'000 ns makes it .250.
const UtcTime kMadeAt{std::chrono::sys_seconds{std::chrono::seconds{1709647629}}, 250'000'000};

// Takes the same options for the transcript and the manifest. The text and PDF files are only
// described to build_manifest by name, size and a made-up 64-character digest, so neither has to
// exist; pdf_bytes lets a test choose the size that is written.
Made make(MessagesDbBuilder& db, std::int64_t chat, ExportOptions options, std::uint64_t pdf_bytes = 20) {
  Made m{open_fixture(db), {}, {}};
  auto transcript = render_transcript_text(m.store, {{chat}}, options);
  EXPECT_TRUE(transcript) << transcript.error().text();
  m.transcript = std::move(*transcript);
  auto bytes = build_manifest(m.transcript, m.store, options, kMadeAt, {"Sam.txt", 10, std::string(64, 'a')},
                              {"Sam transcript.pdf", pdf_bytes, std::string(64, 'b')});
  EXPECT_TRUE(bytes) << bytes.error().text();
  m.bytes = std::move(*bytes);
  return m;
}

TEST(Manifest, LayoutMatchesPythonAndValuesAreInPlace) {
  MessagesDbBuilder db;
  std::int64_t sam = db.add_handle({.id = "+447700900123"});
  std::int64_t chat = db.add_chat({.guid = "chat-guid", .chat_identifier = "+447700900123", .members = {sam}});
  db.add_message({.guid = "m1", .in_chat = chat, .text = "q\"\\\t\U0001F600", .handle_id = sam, .date = kAt,
                  .service = "iMessage"});
  // A date of 0 means the message has no time: it sorts before the dated one, and its date and
  // transcript_time come out as null.
  db.add_message({.guid = "m2", .in_chat = chat, .text = "mine", .is_from_me = 1, .date = 0, .date_read = 700'000'000});
  ExportOptions options;
  options.time_zone = "Europe/London";
  options.tool = "Tarnik Import 1.0";
  options.model = "iPhone \"15\"";
  options.your_name = "Me\t";
  options.their_name = "Sam \u05d0";
  Made made = make(db, chat, options);

  // Comes before the parsed checks because parsing would hide differences in spacing, indentation
  // or escaping.
  EXPECT_EQ(made.bytes, python_layout(made.bytes));
  EXPECT_EQ(made.bytes.back(), '}');
  // Json is the ordered variant, so items() yields the keys as they stand in the bytes; the
  // default nlohmann type would sort them and the order check below would mean nothing.
  Json j = Json::parse(made.bytes);
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "format_version", "tool", "engine", "made_at_utc", "device",
                                            "time_basis", "time_zone", "source", "attributed_body_check",
                                            "conversation", "options", "counts", "lines_escaped", "first_message",
                                            "last_message", "files", "statement", "messages"}));
  EXPECT_EQ(j["tool"], "Tarnik Import 1.0");
  EXPECT_EQ(j["engine"], "tarnik-import-messages 0.1.0");
  EXPECT_EQ(j["made_at_utc"], "2024-03-05T14:07:09.250Z");
  // Sources that were not there are written as null, not left out, so the key stays present.
  EXPECT_EQ(j["source"]["sms_db_wal"], nullptr);
  EXPECT_EQ(j["source"]["address_book"], nullptr);
  EXPECT_EQ(j["options"]["contact_names"], false);
  EXPECT_EQ(j["conversation"]["participants"], Json::array({"+447700900123"}));
  EXPECT_EQ(j["conversation"]["merge"], "same-handle");
  // This is the time of m1, at index 1 of the messages: the undated message at index 0 is passed
  // over when the first one is chosen. London is at +00:00 in January, so local and UTC clock
  // times agree.
  EXPECT_EQ(j["first_message"]["local"], "2024-01-05T14:03:22+00:00");
  const Json& first = j["messages"][1];  // the undated message sorts first
  EXPECT_EQ(first["date"]["apple"], kAt);
  EXPECT_EQ(first["date"]["utc"], "2024-01-05T14:03:22Z");
  EXPECT_EQ(first["transcript_time"], "2024-01-05 14:03:22");
  EXPECT_EQ(first["handle"], "+447700900123");
  const Json& second = j["messages"][0];
  EXPECT_EQ(second["date"], nullptr);
  EXPECT_EQ(second["transcript_time"], nullptr);
  // 700'000'000 is read as whole seconds since 2001-01-01, while kAt counts nanoseconds. 978307200
  // + 700000000 = 1678307200 in Unix time, which is 2023-03-08 20:26:40 UTC.
  EXPECT_EQ(second["date_read"]["utc"], "2023-03-08T20:26:40Z");
  EXPECT_EQ(second["handle"], "+447700900123");  // the owner's message in a person chat names the other person
  EXPECT_EQ(j["counts"]["without_time"], 1);
  // Names with a quotation mark, a tab and a right-to-left letter: escaped where JSON asks, UTF-8 otherwise.
  EXPECT_NE(made.bytes.find(R"("model": "iPhone \"15\"")"), std::string::npos);
  EXPECT_NE(made.bytes.find(R"("your_name": "Me\t")"), std::string::npos);
  EXPECT_NE(made.bytes.find("\"their_name\": \"Sam \u05d0\""), std::string::npos);
}

TEST(Manifest, EmptyConversationAndTimestamps) {
  MessagesDbBuilder db;
  std::int64_t chat = db.add_chat({.chat_identifier = "+447700900123"});
  ExportOptions options;
  options.time_zone = "UTC";
  Made made = make(db, chat, options);
  EXPECT_EQ(made.bytes, python_layout(made.bytes));
  // An empty array stays on one line, as Python writes it with an indent, and being the last key
  // it is followed directly by the closing brace.
  EXPECT_NE(made.bytes.find("\"messages\": []\n}"), std::string::npos);
  Json j = Json::parse(made.bytes);
  EXPECT_EQ(j["first_message"], nullptr);
  EXPECT_EQ(j["counts"]["messages"], 0);

  auto at = [](std::int64_t s, std::uint32_t ns) { return UtcTime{std::chrono::sys_seconds{std::chrono::seconds{s}}, ns}; };
  // The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 250'000'000 ns
  // gives .250, 250'500'000 gives .250500 and 1 gives .000000001.
  EXPECT_EQ(format_utc_timestamp(at(1709647629, 0)), "2024-03-05T14:07:09Z");
  EXPECT_EQ(format_utc_timestamp(at(1709647629, 250'000'000)), "2024-03-05T14:07:09.250Z");
  EXPECT_EQ(format_utc_timestamp(at(1709647629, 250'500'000)), "2024-03-05T14:07:09.250500Z");
  EXPECT_EQ(format_utc_timestamp(at(1709647629, 1)), "2024-03-05T14:07:09.000000001Z");
}

// Texts with every character JSON escapes and many it does not, from the store and from the options,
// with negative, large and empty values beside them: the bytes are those the JSON library writes
// for the same document with dump(2), and those Python's json writes with indent=2.
TEST(Manifest, EscapesAndNumbersAsTheJsonLibrariesWriteThem) {
  // Collects 0x01 to 0x1F, which JSON must escape. The 0x7F added below needs no escape, so it
  // catches a writer that escapes too much.
  std::string controls;
  for (char c = 1; c < 0x20; ++c) controls += c;
  const std::vector<std::string> awkward = {
      controls + "\x7f",
      "\"quoted\" \\ back/slash",
      "\U0001F600 \U0001F1EC\U0001F1E7 \u2028\u2029 \uFEFF \uFFFF \u00e9",
      "\u0645\u0631\u062d\u0628\u0627 \u4eca\u5929",
      "",
  };
  MessagesDbBuilder db;
  std::int64_t sam = db.add_handle({.id = awkward[1]});
  std::int64_t ann = db.add_handle({.id = "ann@example.com"});
  std::int64_t chat = db.add_chat({.rowid = -7, .guid = awkward[2], .chat_identifier = "group", .display_name = awkward[3],
                                   .style = 43, .members = {sam, ann}});
  std::int64_t first = db.add_message({.guid = awkward[0], .in_chat = chat, .text = "hi", .handle_id = sam,
                                       .date = kAt + 123'456'789, .date_read = kAt + 5'000'000'000,
                                       .date_delivered = 1, .service = awkward[2]});
  db.add_attachment({.guid = awkward[1], .of_message = first, .transfer_name = "a.jpg"});
  // An empty guid must still take its place in attachment_guids and not be dropped.
  db.add_attachment({.guid = awkward[4], .of_message = first, .transfer_name = "b.jpg"});
  // In seconds this is March 2023, before the other message's January 2024, so the message added
  // first is found at index 1 below.
  db.add_message({.guid = "m2", .in_chat = chat, .text = "mine", .is_from_me = 1, .date = 700'000'000});
  ExportOptions options;
  options.time_zone = "Asia/Kolkata";
  options.tool = awkward[0];
  options.model = awkward[1];
  options.ios_version = awkward[4];
  options.your_name = awkward[2];
  options.their_name = awkward[3];
  // The largest unsigned 64-bit value does not fit a signed integer, so a writer that went through
  // one would print a negative number.
  Made made = make(db, chat, options, std::numeric_limits<std::uint64_t>::max());

  EXPECT_EQ(made.bytes, Json::parse(made.bytes).dump(2));
  EXPECT_EQ(made.bytes, python_layout(made.bytes));
  const Json j = Json::parse(made.bytes);
  EXPECT_EQ(j["conversation"]["chats"][0]["chat_rowid"], -7);
  EXPECT_EQ(j["files"]["pdf"]["bytes"], std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(j["messages"][1]["attachment_guids"], Json::array({awkward[1], awkward[4]}));
  EXPECT_EQ(j["messages"][1]["date"]["utc"], "2024-01-05T14:03:22.123456789Z");
  EXPECT_EQ(j["device"]["model"], awkward[1]);
}

// Text that is not UTF-8 refuses the manifest with the JSON library's own words for it.
TEST(Manifest, TextThatIsNotUtf8IsRefusedAsTheJsonLibraryRefusesIt) {
  MessagesDbBuilder db;
  std::int64_t chat = db.add_chat({.chat_identifier = "+447700900123"});
  Store store = open_fixture(db);
  ExportOptions options;
  options.time_zone = "UTC";
  // Rendered once, while the options still hold valid text, so that a refusal in the loop can come
  // only from build_manifest.
  auto transcript = render_transcript_text(store, {{chat}}, options);
  ASSERT_TRUE(transcript) << transcript.error().text();
  // In order: a byte UTF-8 never uses, a lead byte without its continuation, an encoded surrogate,
  // an overlong form, a code point beyond the Unicode range, and a sequence cut off by the end of
  // the string.
  for (const std::string bad : {"Me\xff", "Me\xc3\x28", "\xed\xa0\x80 surrogate", "\xc0\xaf overlong",
                                "\xf4\x90\x80\x80 past U+10FFFF", "cut \xe2\x82"}) {
    // The input is shown in hexadecimal because the bytes themselves cannot be printed reliably.
    SCOPED_TRACE(core::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size())));
    options.your_name = bad;
    auto bytes = build_manifest(*transcript, store, options, kMadeAt, {"Sam.txt", 10, std::string(64, 'a')},
                                {"Sam transcript.pdf", 20, std::string(64, 'b')});
    ASSERT_FALSE(bytes);
    // The expected wording is taken from the library at run time, so the test holds whichever
    // wording the linked version uses.
    std::string library_text;
    try {
      (void)Json(bad).dump();
    } catch (const nlohmann::json::exception& e) {
      library_text = e.what();
    }
    // Makes sure that dump() really threw; otherwise the comparison below would be made against
    // the bare prefix.
    ASSERT_FALSE(library_text.empty());
    EXPECT_EQ(bytes.error().kind(), MessagesError::Kind::Refused);
    EXPECT_EQ(bytes.error().detail(), "manifest: " + library_text);
  }
}

}  // namespace
}  // namespace tarnik::transcript
