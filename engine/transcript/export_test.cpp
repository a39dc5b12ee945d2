#include "engine/transcript/export.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/core/hash.hpp"
#include "tests/support/message_stores.hpp"
#include "tests/support/stop_looks.hpp"

namespace tarnik::transcript {
namespace {

using namespace messages;
using namespace messages::testing;
using test_support::MessagesDbBuilder;


struct ExportFixture {
  MessagesDbBuilder db;
  std::int64_t chat = 0;
  ExportFixture() {
    std::int64_t sam = db.add_handle({.id = "+447700900123"});
    chat = db.add_chat({.chat_identifier = "+447700900123", .members = {sam}});
    db.add_message({.guid = "a", .in_chat = chat, .text = "Hello \u05e9\u05dc\u05d5\u05dd", .handle_id = sam, .date = kAt});
    db.add_message({.guid = "b", .in_chat = chat, .text = "Bye", .is_from_me = 1, .date = kAt + 60'000'000'000});
  }
  ExportOptions options() const {
    ExportOptions o;
    o.time_zone = "Europe/London";
    o.their_name = "Sam";
    o.tool = "Tarnik Import test";
    o.model = "iPhone";
    return o;
  }
};

std::string sha256sum(const fs::path& file) {
  Bytes bytes = read_file(file);
  return core::sha256_hex(bytes).value();
}

TEST(Export, WritesThreeFilesWhoseFingerprintsAgreeEverywhere) {
  ExportFixture f;
  Store store = open_fixture(f.db);
  TempDir dir;
  fs::create_directories(dir.path / "real");
  fs::create_symlink(dir.path / "real", dir.path / "link");  // a link to a folder is a folder
  auto outcome = export_conversation_files(store, {{f.chat}}, f.options(), dir.path / "link");
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->text_path, dir.path / "link" / "+44 7700 900123.txt");
  EXPECT_EQ(outcome->pdf_path, dir.path / "link" / "+44 7700 900123 transcript.pdf");
  EXPECT_EQ(outcome->manifest_path, dir.path / "link" / "+44 7700 900123 manifest.json");
  EXPECT_EQ(outcome->text_file.sha256, sha256sum(outcome->text_path));
  EXPECT_EQ(outcome->pdf_file.sha256, sha256sum(outcome->pdf_path));
  EXPECT_EQ(outcome->manifest_file.sha256, sha256sum(outcome->manifest_path));
  EXPECT_EQ(outcome->text_file.bytes, fs::file_size(outcome->text_path));

  Bytes manifest_bytes = read_file(outcome->manifest_path);
  auto manifest = nlohmann::json::parse(manifest_bytes.begin(), manifest_bytes.end());
  EXPECT_EQ(manifest["files"]["transcript"]["sha256"], outcome->text_file.sha256);
  EXPECT_EQ(manifest["files"]["pdf"]["sha256"], outcome->pdf_file.sha256);
  EXPECT_EQ(manifest["files"]["transcript"]["name"], "+44 7700 900123.txt");

  // The PDF prints the text file's fingerprint.
  std::string pdf_text = run_command("pdftotext -layout '" + outcome->pdf_path.string() + "' -").output;
  std::string flattened;
  for (char c : pdf_text)
    if (!std::isspace(static_cast<unsigned char>(c))) flattened += c;
  EXPECT_NE(flattened.find(outcome->text_file.sha256), std::string::npos);

  EXPECT_EQ(outcome->title, "+44 7700 900123");
  EXPECT_EQ(outcome->time_zone, "Europe/London");
  EXPECT_EQ(outcome->message_count, 2u);
  EXPECT_EQ(outcome->range_text, "5 Jan 2024, 14:03:22 GMT \u2013 5 Jan 2024, 14:04:22 GMT");
  for (const auto& entry : fs::directory_iterator(dir.path / "real"))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();

  // A second export of the same conversation takes the next free names.
  auto again = export_conversation_files(store, {{f.chat}}, f.options(), dir.path / "real");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->text_path.filename(), "+44 7700 900123 (2).txt");
}

TEST(Export, FolderErrorsWriteNothing) {
  ExportFixture f;
  Store store = open_fixture(f.db);
  TempDir dir;
  write_file(dir.path / "plain", Bytes{1});
  auto not_folder = export_conversation_files(store, {{f.chat}}, f.options(), dir.path / "plain");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().text(), "The folder for the files can't be used (it is not a folder).");
  auto missing = export_conversation_files(store, {{f.chat}}, f.options(), dir.path / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "The folder for the files can't be used (it does not exist).");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(Export, AStoppedExportWritesNothing) {
  ExportFixture f;
  Store store = open_fixture(f.db);
  TempDir dir;
  ExportOptions options = f.options();
  options.stop = std::make_shared<std::atomic<bool>>(true);
  auto stopped = export_conversation_files(store, {{f.chat}}, options, dir.path);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), MessagesError::Kind::Stopped);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 0);
}

// A conversation that reaches every look at the stop more than once: over a thousand messages (the
// loader looks every 512 rows), many lines of text, and one line long enough to be looked at within
// as it is escaped and shaped, so that the text and the PDF take many pages and fingerprint chunks.
// It stays under the count at which the text is made on more than one thread.
Store long_text_store(std::int64_t& chat) {
  MessagesDbBuilder db;
  db.add_ordinary_messages(1100);
  chat = 1;
  std::string lines, line;
  while (lines.size() < 200'000) lines += "A line of its own, among very many others in one message.\n";
  while (line.size() < 200'000) line += "Then on 12 Jan 2024 at 10:00 to Sam, and more words after it. ";
  // Both come before the ordinary messages, the long line first, so that the looks paced over the
  // whole PDF first come within it.
  constexpr std::int64_t kBeforeTheOthers = 600'000'000'000'000'000;
  db.add_message({.guid = "line", .in_chat = chat, .text = line, .handle_id = 1, .date = kBeforeTheOthers});
  db.add_message({.guid = "lines", .in_chat = chat, .text = lines, .handle_id = 1, .date = kBeforeTheOthers + 1});
  return open_fixture(db);
}

// Whichever look the stop is raised at, the export ends there: it looks no further, fails as stopped
// and leaves the folder empty.
TEST(Export, TheStopRaisedAtEachLookEndsTheExportThere) {
  std::int64_t chat = 0;
  const Store store = long_text_store(chat);
  const std::pair<StopLook, const char*> looks[] = {
      {StopLook::LoadOrder, "LoadOrder"},         {StopLook::LoadRows, "LoadRows"},
      {StopLook::TextBlocks, "TextBlocks"},       {StopLook::Annotating, "Annotating"},
      {StopLook::Escaping, "Escaping"},           {StopLook::Fingerprints, "Fingerprints"},
      {StopLook::PdfMessages, "PdfMessages"},     {StopLook::PdfBlockText, "PdfBlockText"},
      {StopLook::PdfCharacters, "PdfCharacters"}, {StopLook::PdfShaping, "PdfShaping"},
      {StopLook::PdfPages, "PdfPages"},           {StopLook::PdfFonts, "PdfFonts"},
      {StopLook::PdfSerialising, "PdfSerialising"}, {StopLook::Manifest, "Manifest"},
      {StopLook::Writing, "Writing"},
  };
  for (const auto& [look, name] : looks) {
    SCOPED_TRACE(name);
    TempDir dir;
    ExportOptions options;
    options.time_zone = "UTC";
    auto stop = std::make_shared<std::atomic<bool>>(false);
    options.stop = stop;
    test_support::StopAtLook at(look, stop);
    auto stopped = export_conversation_files(store, {{chat}}, options, dir.path);
    EXPECT_TRUE(at.raised());
    EXPECT_EQ(at.looks_after(), 0u) << "looked again, first at look " << static_cast<int>(at.first_look_after().value_or(look));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), MessagesError::Kind::Stopped);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 0);
  }
}

TEST(Export, NoRangeWithoutDatedMessages) {
  MessagesDbBuilder db;
  std::int64_t chat = db.add_chat({.chat_identifier = "+447700900123"});
  db.add_message({.in_chat = chat, .text = "undated"});
  Store store = open_fixture(db);
  TempDir dir;
  ExportOptions o;
  o.time_zone = "UTC";
  auto outcome = export_conversation_files(store, {{chat}}, o, dir.path);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_FALSE(outcome->range_text);
  EXPECT_FALSE(outcome->first_time);
}

}  // namespace
}  // namespace tarnik::transcript
