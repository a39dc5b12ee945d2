#include "engine/transcript/manifest.hpp"

#include <gtest/gtest.h>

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
  std::string command = "/usr/bin/python3 -c \"import json,sys,collections; d=json.load(open(sys.argv[1], "
                        "encoding='utf-8'), object_pairs_hook=collections.OrderedDict); "
                        "open(sys.argv[2], 'w', encoding='utf-8', newline='').write(json.dumps(d, indent=2, "
                        "ensure_ascii=False))\" " +
                        (dir.path / "m.json").string() + " " + (dir.path / "p.json").string();
  EXPECT_EQ(run_command(command).status, 0);
  Bytes out = read_file(dir.path / "p.json");
  return {out.begin(), out.end()};
}

struct Made {
  Store store;
  Transcript transcript;
  std::string bytes;
};

Made make(MessagesDbBuilder& db, std::int64_t chat, ExportOptions options) {
  Made m{open_fixture(db), {}, {}};
  auto transcript = render_transcript_text(m.store, {{chat}}, options);
  EXPECT_TRUE(transcript) << transcript.error().text();
  m.transcript = std::move(*transcript);
  UtcTime made_at{std::chrono::sys_seconds{std::chrono::seconds{1709647629}}, 250'000'000};
  auto bytes = build_manifest(m.transcript, m.store, options, made_at, {"Sam.txt", 10, std::string(64, 'a')},
                              {"Sam transcript.pdf", 20, std::string(64, 'b')});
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
  db.add_message({.guid = "m2", .in_chat = chat, .text = "mine", .is_from_me = 1, .date = 0, .date_read = 700'000'000});
  ExportOptions options;
  options.time_zone = "Europe/London";
  options.tool = "Tarnik Import 1.0";
  options.model = "iPhone \"15\"";
  options.your_name = "Me\t";
  options.their_name = "Sam \u05d0";
  Made made = make(db, chat, options);

  EXPECT_EQ(made.bytes, python_layout(made.bytes));
  EXPECT_EQ(made.bytes.back(), '}');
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
  EXPECT_EQ(j["source"]["sms_db_wal"], nullptr);
  EXPECT_EQ(j["source"]["address_book"], nullptr);
  EXPECT_EQ(j["options"]["contact_names"], false);
  EXPECT_EQ(j["conversation"]["participants"], Json::array({"+447700900123"}));
  EXPECT_EQ(j["conversation"]["merge"], "same-handle");
  EXPECT_EQ(j["first_message"]["local"], "2024-01-05T14:03:22+00:00");
  const Json& first = j["messages"][1];  // the undated message sorts first
  EXPECT_EQ(first["date"]["apple"], kAt);
  EXPECT_EQ(first["date"]["utc"], "2024-01-05T14:03:22Z");
  EXPECT_EQ(first["transcript_time"], "2024-01-05 14:03:22");
  EXPECT_EQ(first["handle"], "+447700900123");
  const Json& second = j["messages"][0];
  EXPECT_EQ(second["date"], nullptr);
  EXPECT_EQ(second["transcript_time"], nullptr);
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
  EXPECT_NE(made.bytes.find("\"messages\": []\n}"), std::string::npos);
  Json j = Json::parse(made.bytes);
  EXPECT_EQ(j["first_message"], nullptr);
  EXPECT_EQ(j["counts"]["messages"], 0);

  auto at = [](std::int64_t s, std::uint32_t ns) { return UtcTime{std::chrono::sys_seconds{std::chrono::seconds{s}}, ns}; };
  EXPECT_EQ(format_utc_timestamp(at(1709647629, 0)), "2024-03-05T14:07:09Z");
  EXPECT_EQ(format_utc_timestamp(at(1709647629, 250'000'000)), "2024-03-05T14:07:09.250Z");
  EXPECT_EQ(format_utc_timestamp(at(1709647629, 250'500'000)), "2024-03-05T14:07:09.250500Z");
  EXPECT_EQ(format_utc_timestamp(at(1709647629, 1)), "2024-03-05T14:07:09.000000001Z");
}

}  // namespace
}  // namespace tarnik::transcript
