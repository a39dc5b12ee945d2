/*
 * Checks the PDF transcript at two depths. The earlier tests fill a message database, open it as a
 * store, render the text transcript and lay that out, then compare the resulting lines before any
 * PDF exists. The later ones go on to the PDF bytes, write them into a temporary directory and ask
 * command-line tools what the document holds. Pagination, quote isolation and a font set that
 * failed to load are tested apart from that path. Messages are dated in seconds from one fixed
 * instant and the zone is fixed, so the expected texts can be written out literally.
 */
#include "engine/transcript/pdf/document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/message_stores.hpp"
#include "tests/support/pdf_fonts.hpp"
#include "engine/transcript/formats.hpp"

namespace tarnik::transcript {
namespace {

using namespace messages;
using namespace messages::testing;
using test_support::AddressBookBuilder;
using test_support::MessagesDbBuilder;
using test_support::pdf_fonts;

// 1704463402 is 5 Jan 2024, 14:03:22 UTC in Unix seconds, the instant the tests' first messages
// show. Adding 86400 makes the document exactly one day later, so a row that mixed up the two
// times would print 5 Jan instead of 6 Jan.
const UtcTime kMadeAt = at(1704463402 + 86400);
// The digest is 64 repeated letters rather than the hash of real content. The layout prints the
// name and digest it is handed, so the first page can be compared with literal text.
const OutputFile kTextFile{"Sam.txt", 100, std::string(64, 'c')};

// Without a fixed zone the expected times and their abbreviations would depend on the machine.
// Tests change further options on the returned copy.
ExportOptions london_with_tool() {
  ExportOptions o;
  o.time_zone = "Europe/London";
  o.tool = "Tarnik Import 1.2.3";
  return o;
}

// Uses EXPECT because a gtest ASSERT can't be used in a function that returns a value. A failure
// is therefore recorded and the caller goes on with an empty transcript. Rendering the text first
// also prepares the transcript for the layout, which needs its zone set.
Transcript transcript_of(const Store& store, const std::vector<std::int64_t>& chats, const ExportOptions& options) {
  auto transcript = render_transcript_text(store, {chats}, options);
  EXPECT_TRUE(transcript) << transcript.error().text();
  return transcript ? std::move(*transcript) : Transcript{};
}

// The same font set, text file record and making time go into each layout, so differences between
// tests come from the store, the chats and the options.
PdfLayout lay_out(const Transcript& transcript, const ExportOptions& options, const Store& store) {
  return lay_out_pdf_transcript(pdf_fonts(), transcript, options, store, kTextFile, kMadeAt);
}

// A line is split into pieces where its style changes, such as a bold label before a plain value.
// Joining them gives the line's text but hides the split, so tests of style look at the pieces
// themselves.
std::string text_of(const PdfLine& line) {
  std::string text;
  for (const PdfPiece& piece : line.pieces) text += piece.text;
  return text;
}

// The texts of the laid-out blocks: a block begins on a line with space above it. (Every block of
// the document has some, but the title.)
std::vector<std::string> blocks_of(const PdfLayout& layout) {
  // Wrapped lines are joined with nothing between them, which works because a line broken at a
  // space keeps that space at its end. The title has no space above it, so index 0 opens the first
  // block explicitly; that also means back() never meets an empty vector.
  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < layout.lines.size(); ++i) {
    if (i == 0 || layout.lines[i].space_before != 0) blocks.emplace_back();
    blocks.back() += text_of(layout.lines[i]);
  }
  return blocks;
}

// Comparing the whole result catches a missing row and a repeated one alike. The prefix has to
// include the colon where labels begin alike: "Read: " doesn't match "Read from: ".
std::vector<std::string> blocks_starting(const PdfLayout& layout, std::string_view prefix) {
  std::vector<std::string> found;
  for (const std::string& block : blocks_of(layout))
    if (block.starts_with(prefix)) found.push_back(block);
  return found;
}

// Two tests need the exact wording: one compares the whole document, the other finds this block in
// order to check what follows it.
const char* const kStatement =
    "This record shows the transcript and PDF have not changed since they were made, and gives Apple's own ID for each "
    "message so it can be matched to the iPhone. It is not a forensic extraction and does not recover deleted "
    "messages; messages still in Recently Deleted on the iPhone are included and marked.";

TEST(PdfDocument, FirstPageSaysWhatWasReadAndHowToCheckIt) {
  // One person has three numbers, each with its own chat. Exporting just the first two chats makes
  // the third number the one that is reported as left out.
  MessagesDbBuilder db;
  AddressBookBuilder book;
  book.add_person({.first = "Sam", .phones = {"+447700900123", "+447700900124", "+447700900125"}});
  std::vector<std::int64_t> chats;
  for (const char* id : {"+447700900123", "+447700900124", "+447700900125"})
    chats.push_back(db.add_chat({.members = {db.add_handle({.id = id})}}));
  // The first message has no service and the second has one, so the expected headers show both
  // forms: "GMT · Unread" with the service omitted, and "GMT · iMessage · Sent".
  db.add_message({.in_chat = chats[0], .text = "Hi", .date = kAt});
  db.add_message({.in_chat = chats[1], .text = "Hello", .is_from_me = 1, .date = kAt + kSecond, .service = "iMessage"});
  db.add_message({.in_chat = chats[2], .text = "left out", .date = kAt + 2 * kSecond});
  Store store = open_fixture(db, &book);
  // The fixture's own file records are overwritten to bring out the integrity rows: a recorded
  // size that differs, and a write-ahead log that was read.
  store.sms_db.recorded_size = 1234567;
  store.sms_db.size_differs = true;
  store.sms_db_wal = SourceFile{"sms.db-wal", 4120, std::string(64, 'b'), 4120, false};
  // With no recorded size at all, the difference flag still produces a row, and the absent size is
  // printed as 0 bytes.
  store.address_book->recorded_size.reset();
  store.address_book->size_differs = true;

  ExportOptions options = london_with_tool();
  // The surrounding space and line break must not reach the document: the expected rows say "1
  // from Ann" and "Ann (you)".
  options.your_name = " Ann\n";
  options.their_name = "Samuel";  // the text transcript's name for them; the PDF keeps the row's title
  options.model = "iPhone 15 Pro";
  options.ios_version = "17.4";
  // The two times are one and two hours after the first message, so they print as 15:03:22 and
  // 16:03:22 and can't be mistaken for each other or for a message's time.
  options.backup_time = at(1704463402 + 3600);
  options.read_finished = at(1704463402 + 7200);
  Transcript transcript = transcript_of(store, {chats[0], chats[1]}, options);
  // Counts large enough to show which numbers are grouped and which are not.
  transcript.conversation.counts.messages = 1234;
  // These counts are changed after the text was rendered. Two messages are still shown under a
  // heading that says 1234, which proves the layout prints the transcript's counts and doesn't
  // count the messages again.
  transcript.conversation.counts.recently_deleted_left_out = 2;
  // Has to stop the test on failure, since the next line indexes the first share.
  ASSERT_EQ(transcript.conversation.inclusion.included.size(), 2u);
  transcript.conversation.inclusion.included[0].message_count = 1500;

  // The fixture's database files have no size fixed here, so the expected rows take it from the
  // store, while the recorded size of sms.db is a literal.
  const std::string book_size = group_thousands(store.address_book->bytes);
  // The blocks in document order, from title to last message. The total 1234 is printed without
  // grouping, while a share's 1500 becomes "1,500". In the row of numbers the first count carries
  // the word "messages" and the second is a bare "(1)".
  const std::vector<std::string> expected = {
      "Sam",
      "1234 messages · 5 Jan 2024, 14:03:22 GMT – 5 Jan 2024, 14:03:23 GMT · times in Europe/London",
      "From 2 numbers and addresses: +44 7700 900123 and +44 7700 900124. Each message shows the one it used.",
      "Left out when this file was made, as chosen: +44 7700 900125 (1 message).",
      "Integrity record",
      "Read from: iPhone 15 Pro, by cable · iOS 17.4",
      "Read: started 5 Jan 2024, 15:03:22 GMT (the iPhone's own backup time); finished 5 Jan 2024, 16:03:22 GMT (this "
      "computer's clock)",
      "Made: 6 Jan 2024, 14:03:22 GMT by Tarnik Import 1.2.3",
      "Messages database (sms.db) SHA-256: " + store.sms_db.sha256,
      "Recent changes (sms.db-wal) SHA-256: " + std::string(64, 'b'),
      "The iPhone's index records a different size for sms.db: 1,234,567 bytes recorded, " +
          group_thousands(store.sms_db.bytes) + " read.",
      "The iPhone's index records a different size for AddressBook.sqlitedb: 0 bytes recorded, " + book_size + " read.",
      "Transcript (Sam.txt) SHA-256: " + std::string(64, 'c'),
      "Messages: 1 from Ann, 1 from Sam",
      "Numbers and addresses: +44 7700 900123 (1,500 messages) · +44 7700 900124 (1)",
      "Left out, as chosen: +44 7700 900125 (1 message)",
      "Also: 0 edited, 0 unsent, 0 reactions, 0 attachments listed, 0 not delivered, 0 in Recently Deleted on the "
      "iPhone (2 more left out, as chosen)",
      "Times: each time is the iPhone's own sent or received time, shown in Europe/London time; the zone's "
      "abbreviation is printed with every time",
      "Message IDs: each message carries Apple's own ID, listed in the manifest made with this PDF, so it can be "
      "matched to the iPhone",
      kStatement,
      "Messages",
      "Sam (+44 7700 900123)  5 Jan 2024, 14:03:22 GMT · Unread",
      "Hi",
      "Ann (you), to +44 7700 900124  5 Jan 2024, 14:03:23 GMT · iMessage · Sent",
      "Hello",
  };
  // Comparing the full list also fails on an extra block. With no uncovered characters, the
  // "Messages" heading must follow the statement directly.
  const PdfLayout layout = lay_out(transcript, options, store);
  EXPECT_EQ(blocks_of(layout), expected);
  EXPECT_EQ(layout.uncovered, 0u);

  // A record row: the label bold, the value plain, both 8.5 point ink, with 1.5 points above it.
  const auto row = std::find_if(layout.lines.begin(), layout.lines.end(),
                                [](const PdfLine& line) { return text_of(line).starts_with("Made: "); });
  ASSERT_NE(row, layout.lines.end());
  // Exactly two pieces means the label with its colon and space is one piece and the whole value
  // is the other, so the value also fits on the line.
  ASSERT_EQ(row->pieces.size(), 2u);
  EXPECT_EQ(row->pieces[0].style, (TextStyle{8.5f, kInk, true}));
  EXPECT_EQ(row->pieces[1].style, (TextStyle{8.5f, kInk, false}));
  EXPECT_FLOAT_EQ(row->space_before, 1.5f);
  EXPECT_FALSE(row->bar.shown);
}

// An unknown model becomes plain "iPhone" and an unknown iOS version drops its part of the row.
// With neither time known there is no "Read" row at all; with the finish alone, the row adds that
// the start wasn't recorded.
TEST(PdfDocument, ReadRowsSayWhatIsKnown) {
  MessagesDbBuilder db;
  const std::int64_t chat = db.add_chat({.members = {db.add_handle({.id = "+447700900123"})}});
  Store store = open_fixture(db);
  struct Case {
    std::string model, ios;
    std::optional<UtcTime> backup, finished;
    std::string read_from;
    std::vector<std::string> read;
  };
  // Unix time 0 is midnight UTC, yet it prints as 01:00:00 BST, because the United Kingdom kept
  // its clocks an hour ahead throughout 1970. This shows that the zone's historical rules are
  // applied, not just its present winter offset.
  const Case cases[] = {
      {"", "", {}, {}, "Read from: iPhone, by cable", {}},
      {"iPhone 12", "", at(0), {}, "Read from: iPhone 12, by cable",
       {"Read: started 1 Jan 1970, 01:00:00 BST (the iPhone's own backup time)"}},
      {"", "16.0", {}, at(0), "Read from: iPhone, by cable · iOS 16.0",
       {"Read: finished 1 Jan 1970, 01:00:00 BST (this computer's clock). The iPhone didn't record when it started."}},
  };
  // One store serves the three cases, as only the options differ. It has no write-ahead log, so
  // the row for recent changes must say so each time.
  for (const Case& c : cases) {
    ExportOptions options = london_with_tool();
    options.model = c.model;
    options.ios_version = c.ios;
    options.backup_time = c.backup;
    options.read_finished = c.finished;
    const PdfLayout layout = lay_out(transcript_of(store, {chat}, options), options, store);
    EXPECT_EQ(blocks_starting(layout, "Read from: "), std::vector<std::string>{c.read_from}) << c.read_from;
    EXPECT_EQ(blocks_starting(layout, "Read: "), c.read) << c.read_from;
    EXPECT_EQ(blocks_starting(layout, "Recent changes (sms.db-wal): "),
              std::vector<std::string>{"Recent changes (sms.db-wal): none was read"});
  }
}

TEST(PdfDocument, GroupMessagesNameTheirSenders) {
  MessagesDbBuilder db;
  AddressBookBuilder book;
  // Only Sam is in the address book, so the other member has to appear as a formatted number.
  book.add_person({.first = "Sam", .phones = {"+447700900123"}});
  const std::int64_t sam = db.add_handle({.id = "+447700900123"});
  const std::int64_t other = db.add_handle({.id = "+447700900456"});
  const std::int64_t group = db.add_chat({.display_name = "Book club", .members = {sam, other}});
  db.add_message({.in_chat = group, .text = "a", .handle_id = sam, .date = kAt, .service = "SMS", .is_read = 1});
  // A received message with no handle can't be tied to a member and is headed "Unknown sender".
  db.add_message({.in_chat = group, .text = "b", .date = kAt + kSecond});
  db.add_message({.in_chat = group, .text = "c", .is_from_me = 1, .date = kAt + 2 * kSecond, .is_delivered = 1});
  // This message is given no chat of its own. The join made on the next line is what ties it to
  // the group, and its header then ends with the note about Recently Deleted.
  const std::int64_t gone = db.add_message({.text = "d", .handle_id = other, .date = kAt + 3 * kSecond});
  db.join_recently_deleted({.chat_id = group, .message_id = gone});
  db.add_message({.in_chat = group, .text = "no date", .handle_id = other});
  Store store = open_fixture(db, &book);
  const ExportOptions options = london_with_tool();  // no name of our own: "You"
  const PdfLayout layout = lay_out(transcript_of(store, {group}, options), options, store);

  // The counts are the loader's: the message without a date counts, though it is not shown.
  EXPECT_EQ(blocks_starting(layout, "Messages: "), std::vector<std::string>{"Messages: 1 from You, 4 from others"});
  // The four from others are "a", "b", "d" and the undated one. A group's record has no row of
  // numbers and addresses, unlike that of a conversation with one person.
  EXPECT_TRUE(blocks_starting(layout, "Numbers and addresses").empty());
  const std::vector<std::string> blocks = blocks_of(layout);
  // Looks for a block equal to "Messages", so the record row "Messages: 1 from You, 4 from others"
  // above it isn't taken for the heading. The check after it is needed because the comparison
  // starts at heading + 1.
  const auto heading = std::find(blocks.begin(), blocks.end(), "Messages");
  ASSERT_NE(heading, blocks.end());
  EXPECT_EQ(std::vector<std::string>(heading + 1, blocks.end()),
            (std::vector<std::string>{
                "Sam (+44 7700 900123)  5 Jan 2024, 14:03:22 GMT · SMS · Read",
                "a",
                "Unknown sender  5 Jan 2024, 14:03:23 GMT · Unread",
                "b",
                "You (you)  5 Jan 2024, 14:03:24 GMT · Delivered",
                "c",
                "+44 7700 900456  5 Jan 2024, 14:03:25 GMT · Unread · in Recently Deleted on the iPhone",
                "d",
            }));
}

TEST(PdfDocument, NoMessagesInTheDatesChosen) {
  MessagesDbBuilder db;
  const std::int64_t chat = db.add_chat({.members = {db.add_handle({.id = "+447700900123"})}});
  db.add_message({.in_chat = chat, .text = "too early", .date = kAt});
  Store store = open_fixture(db);
  ExportOptions options = london_with_tool();
  // The range opens 60 seconds after the only message, so the chat exists but nothing in it
  // qualifies.
  options.from = at(1704463402 + 60);
  const PdfLayout layout = lay_out(transcript_of(store, {chat}, options), options, store);
  const std::vector<std::string> blocks = blocks_of(layout);
  ASSERT_GE(blocks.size(), 2u);
  EXPECT_EQ(blocks[1], "0 messages · no messages in the dates chosen · times in Europe/London");
  // The heading is kept even with nothing below it. Checking the last line as well as the last
  // block shows that no stray line was joined to it.
  EXPECT_EQ(blocks.back(), "Messages");
  EXPECT_EQ(text_of(layout.lines.back()), "Messages");
}

// Message text shows exactly as sent, in its own direction; annotation lines stay left to right
// with quoted text isolated; every line of a message carries its bar.
TEST(PdfDocument, MessageBodies) {
  MessagesDbBuilder db;
  const std::int64_t sam = db.add_handle({.id = "+447700900123"});
  const std::int64_t chat = db.add_chat({.members = {sam}});
  // Each line of this text tests one thing: the first looks like an annotation, the second begins
  // with a real backslash, and the third is Hebrew and must be set from the right.
  db.add_message(
      {.guid = "m", .in_chat = chat, .text = "[not a note]\n\\back\nשלום עולם", .is_from_me = 1, .date = kAt});
  // A reaction has no text of its own. Its associated guid ends in the first message's guid, "m",
  // which is how its annotation comes to quote that message.
  db.add_message({.in_chat = chat, .handle_id = sam, .date = kAt + kSecond, .associated_message_guid = "p:0/m",
                  .associated_message_type = test_support::kLoveReaction});
  Store store = open_fixture(db);
  const ExportOptions options = london_with_tool();
  const Transcript transcript = transcript_of(store, {chat}, options);
  // Confirms that the text transcript did escape the first line. Without that, the later check for
  // a bare "[not a note]" would say nothing about undoing the escape.
  ASSERT_NE(transcript.text.find("\n\\[not a note]\n"), std::string::npos) << transcript.text;
  const PdfLayout layout = lay_out(transcript, options, store);

  const auto heading = std::find_if(layout.lines.begin(), layout.lines.end(),
                                    [](const PdfLine& line) { return text_of(line) == "Messages"; });
  ASSERT_NE(heading, layout.lines.end());
  // Six lines are two message headers, the three lines of the first message and the reaction's
  // annotation. The count must be right before the loop below, which uses the same index for both
  // lists.
  const std::vector<PdfLine> body(heading + 1, layout.lines.end());
  ASSERT_EQ(body.size(), 6u);
  const Rgb mine = kAccent, theirs{138, 148, 163};
  // The text is a prefix of the line, so a header can be given without its time and status.
  struct Expected {
    std::string text;
    TextStyle style;
    Rgb bar;
    bool right_to_left;
    float space_before;
  };
  // The quoted message's line breaks have become spaces in the annotation, and its expected prefix
  // stops before the Hebrew. That line must stay left to right even so, unlike the Hebrew body
  // line above it.
  const Expected expected[] = {
      {"You (you), to +44 7700 900123", {9.5f, kInk, true}, mine, false, 9},
      {"[not a note]", {10, kInk, false}, mine, false, 1},
      {"\\back", {10, kInk, false}, mine, false, 1},
      {"שלום עולם", {10, kInk, false}, mine, true, 1},  // set right to left, aligned right
      {"+44 7700 900123", {9.5f, kInk, true}, theirs, false, 9},
      {"[Loved “[not a note] \\back ", {9.5f, kGrey, false}, theirs, false, 1},
  };
  for (std::size_t i = 0; i < body.size(); ++i) {
    const PdfLine& line = body[i];
    const Expected& e = expected[i];
    ASSERT_FALSE(line.pieces.empty()) << i;
    EXPECT_TRUE(text_of(line).starts_with(e.text)) << i << ": " << text_of(line);
    EXPECT_EQ(line.pieces[0].style, e.style) << i;
    EXPECT_TRUE(line.bar.shown) << i;
    EXPECT_EQ(line.bar.colour, e.bar) << i;
    EXPECT_EQ(line.right_to_left, e.right_to_left) << i;
    EXPECT_EQ(line.indent, 8) << i;
    EXPECT_EQ(line.space_before, e.space_before) << i;
    // A space of 9 points marks a header and 1 point a body line, so the same column tells which
    // lines must be kept with the next.
    EXPECT_EQ(line.keep_with_next, e.space_before == 9) << i;  // a header stays with the first body line
  }
}

TEST(PdfDocument, IsolatesQuotedText) {
  // U+2068 opens an isolate and U+2069 closes it, both placed inside the quotation marks. Quotes
  // are judged one by one: in the third case the Latin "a" is left alone and the Arabic is
  // wrapped. A closing mark that comes before any opening one, as in the fifth case, is passed
  // over.
  const std::pair<std::string, std::string> cases[] = {
      {"[Loved “Hello”]", "[Loved “Hello”]"},
      {"[Loved “שלום”]", "[Loved “\u2068שלום\u2069”]"},
      {"[Replying to “a” and “مرحبا”]", "[Replying to “a” and “\u2068مرحبا\u2069”]"},
      {"[Loved “שלום]", "[Loved “שלום]"},  // no closing mark: the rest as it was
      {"” “שלום”", "” “\u2068שלום\u2069”"},
      {"no quotes", "no quotes"},
  };
  for (const auto& [line, isolated] : cases) EXPECT_EQ(isolate_quoted(line), isolated) << line;
}

// The notice stands after the statement, though the count is only known after the messages.
TEST(PdfDocument, NoticeOfCharactersNoFontHas) {
  MessagesDbBuilder db;
  const std::int64_t chat = db.add_chat({.members = {db.add_handle({.id = "+447700900123"})}});
  // The text has three code points beyond the plain words, but the count must be 2: the combining
  // accent after the second sign isn't counted as a character of its own.
  db.add_message({.in_chat = chat, .text = "cuneiform \U00012000 and \U00012001\u0301", .date = kAt});
  Store store = open_fixture(db);
  const ExportOptions options = london_with_tool();
  const PdfLayout layout = lay_out(transcript_of(store, {chat}, options), options, store);
  EXPECT_EQ(layout.uncovered, 2u);
  const std::vector<std::string> blocks = blocks_of(layout);
  const auto statement = std::find(blocks.begin(), blocks.end(), kStatement);
  ASSERT_NE(statement, blocks.end());
  // Three blocks from the statement on are needed for the indexes 1 and 2 used below.
  ASSERT_GE(blocks.end() - statement, 3);
  EXPECT_EQ(statement[1],
            "2 characters are in scripts this PDF does not include and show as empty boxes. The transcript file has "
            "every character exactly.");
  EXPECT_EQ(statement[2], "Messages");
}

TEST(PdfDocument, Pagination) {
  // Pagination is given lines with no text, so each case depends on heights, spacing and the keep
  // flag alone.
  auto line = [](float height, float space_before = 0, bool keep = false) {
    PdfLine l;
    l.height = height;
    l.space_before = space_before;
    l.keep_with_next = keep;
    return l;
  };
  struct Case {
    const char* name;
    std::vector<PdfLine> lines;
    PdfPages pages;
  };
  // A page holds 721.89 points. 700 + 21.89 just fits, but 700 + 5 + 20 = 725 doesn't, and the
  // moved line starts at 0 without its 5. In the kept case the second line would fit (680 + 9 + 10
  // = 699), but its partner would end at 730, so both move and the partner lands at 10 + 1 = 11. A
  // line of 900 gets a page to itself. No lines still give one empty page, and a keep flag on the
  // last line has no effect.
  const Case cases[] = {
      {"nothing", {}, {{}}},
      {"exactly full", {line(700), line(21.89f)}, {{{0, 0}, {700, 1}}}},
      {"space above dropped at the top", {line(700), line(20, 5)}, {{{0, 0}}, {{0, 1}}}},
      {"kept with the next line",
       {line(680), line(10, 9, true), line(30, 1)},
       {{{0, 0}}, {{0, 1}, {11, 2}}}},
      {"taller than a page", {line(10), line(900), line(10, 2)}, {{{0, 0}}, {{0, 1}}, {{0, 2}}}},
      {"kept with nothing", {line(700), line(21.89f, 0, true)}, {{{0, 0}, {700, 1}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(paginate_pdf(c.lines), c.pages) << c.name;
}

TEST(PdfDocument, FontsThatDidNotLoadFailTheDocument) {
  MessagesDbBuilder db;
  const std::int64_t chat = db.add_chat({.members = {db.add_handle({.id = "+447700900123"})}});
  Store store = open_fixture(db);
  const ExportOptions options = london_with_tool();
  const Transcript transcript = transcript_of(store, {chat}, options);
  const std::uint8_t junk[] = {1, 2, 3, 4};
  PdfFontSources sources;
  // The same four bytes stand in for each font, so parsing must fail. The failed result is then
  // passed on as it is, and the document must report that error instead of starting to draw.
  sources.fill(junk);
  const PdfFontsResult broken = PdfFonts::parse(sources);
  ASSERT_FALSE(broken);
  const auto pdf = render_pdf_with_fonts(broken, transcript, options, store, kTextFile, kMadeAt);
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().text(), "The PDF could not be made (a bundled font could not be shaped).");
}

// ---- The document as tools we did not write read it -------------------------------------------

struct Written {
  // Holds the directory together with the file because other helpers write their own output beside
  // the PDF.
  TempDir dir;
  fs::path path;
};

// Returned by pointer so that the directory object is neither copied nor moved. The caller keeps
// the result for as long as tools still have to read the file.
std::unique_ptr<Written> write_pdf(const std::string& bytes) {
  auto written = std::make_unique<Written>();
  written->path = written->dir.path / "transcript.pdf";
  write_file(written->path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return written;
}

// pdftotext's text without the embedding marks it puts around right-to-left words.
std::string pdftotext(const fs::path& pdf, const std::string& options = "") {
  // The final dash sends the text to standard output, where run_command picks it up. Options go
  // before the file name, so callers can choose pages or ask for word boxes.
  const CommandResult result = run_command("pdftotext -enc UTF-8 " + options + " " + pdf.string() + " -");
  EXPECT_EQ(result.status, 0);
  std::string text = result.output;
  // U+202B and U+202C begin and end a right-to-left embedding. Left in, they would split the
  // Arabic and Hebrew messages from the line breaks the tests look for.
  for (std::string_view mark : {"\u202B", "\u202C"})
    for (std::size_t i; (i = text.find(mark)) != std::string::npos;) text.erase(i, mark.size());
  return text;
}

// The file as qpdf rewrites it with every stream and object in plain sight.
std::string uncompressed(const fs::path& pdf) {
  const fs::path plain = pdf.parent_path() / "plain.pdf";
  EXPECT_EQ(run_command("qpdf --qdf --object-streams=disable " + pdf.string() + " " + plain.string()).status, 0);
  const auto bytes = read_file(plain);
  // Built from both ends of the data, so a zero byte inside a stream doesn't cut the string short.
  return std::string(bytes.begin(), bytes.end());
}

std::string pdfinfo_field(const std::string& info, const std::string& field) {
  std::smatch match;
  // Anchored to the start of a line, so the field's name inside another value, such as the title,
  // isn't taken for the field. The name goes into the pattern unescaped and must therefore be free
  // of regex characters. A missing field comes back empty and fails the caller's comparison.
  if (!std::regex_search(info, match, std::regex("(^|\n)" + field + ": *([^\n]*)"))) return {};
  return match[2];
}

TEST(PdfDocument, ToolsReadTheDocument) {
  MessagesDbBuilder db;
  const std::int64_t sam = db.add_handle({.id = "+447700900123"});
  const std::int64_t ali = db.add_handle({.id = "+447700900456"});
  // Characters of PDF syntax in a title that goes into the document information and every header.
  const std::string title = "Club (book) \\ 100% <<)>> 📚";
  const std::int64_t group = db.add_chat({.display_name = title, .members = {sam, ali}});
  // Latin, Arabic, Hebrew, Devanagari, Chinese and emoji, so that a single document needs several
  // fonts. The list of embedded fonts further down depends on these texts.
  const std::vector<std::string> texts = {
      "Hello (there) \\ 100% <a> [b]",
      "مرحبا بالعالم",
      "שלום עולם",
      "नमस्ते दुनिया",
      "你好，世界",
      "Great 👍🏽❤️ office",
  };
  // Senders alternate and the last message is our own. The dates are a second apart, which fixes
  // the order.
  for (std::size_t i = 0; i < texts.size(); ++i)
    db.add_message({.in_chat = group, .text = texts[i], .handle_id = i % 2 ? sam : ali,
                    .is_from_me = i == 5 ? 1 : 0, .date = kAt + static_cast<std::int64_t>(i) * kSecond});
  Store store = open_fixture(db);
  const ExportOptions options = london_with_tool();
  const Transcript transcript = transcript_of(store, {group}, options);
  const auto pdf = render_pdf(transcript, options, store, kTextFile, kMadeAt);
  ASSERT_TRUE(pdf) << pdf.error().text();
  const auto written = write_pdf(*pdf);
  const std::string path = written->path.string();

  const CommandResult check = run_command("qpdf --check " + path);
  // qpdf exits with a different status when it has only warnings, so 0 rules those out as well as
  // errors.
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("No syntax or stream encoding errors found"), std::string::npos) << check.output;

  // ISO dates give the creation time in a form that can be compared directly with kMadeAt.
  const CommandResult info = run_command("pdfinfo -isodates " + path);
  ASSERT_EQ(info.status, 0);
  // The unmatched parenthesis, the backslash and the angle brackets must come back unchanged; a
  // wrong escape would end the title early or spoil the dictionary around it.
  EXPECT_EQ(pdfinfo_field(info.output, "Title"), "Tarnik Import · " + title);
  EXPECT_EQ(pdfinfo_field(info.output, "Creator"), "Tarnik Import 1.2.3");
  EXPECT_EQ(pdfinfo_field(info.output, "Producer"), "tarnik-import-messages 0.1.0");
  EXPECT_EQ(pdfinfo_field(info.output, "CreationDate"), "2024-01-06T14:03:22Z");
  EXPECT_EQ(pdfinfo_field(info.output, "Page size"), "595.28 x 841.89 pts (A4)");
  EXPECT_EQ(pdfinfo_field(info.output, "Pages"), "1");
  EXPECT_NE(uncompressed(written->path).find("/Lang (en-GB)"), std::string::npos);

  // Only the fonts drawn with, each an embedded subset: name, kind, encoding, emb, sub, uni.
  const CommandResult listed = run_command("pdffonts " + path);
  ASSERT_EQ(listed.status, 0);
  std::set<std::string> families;
  // Six capitals and a plus sign are the tag of a subset font. The three "yes" columns say that it
  // is embedded, is a subset and has a map to Unicode, without which its text couldn't be copied
  // or searched.
  const std::regex row("([A-Z]{6})\\+(\\S+) +CID (TrueType|Type 0C) +Identity-H +yes yes yes +\\d+ +0");
  std::istringstream lines(listed.output);
  std::size_t rows = 0;
  for (std::string line; std::getline(lines, line);) {
    if (++rows <= 2) continue;  // the column names and the rule under them
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, row)) << line;
    families.insert(match[2]);
  }
  // The set is exact, so a font embedded without being used fails the test too. The Chinese font's
  // name ends in the encoding because a composite font over a CFF-based CID font is named with its
  // character map appended.
  EXPECT_EQ(families, (std::set<std::string>{"NotoSans-Regular", "NotoSans-Bold", "NotoEmoji-Regular",
                                             "NotoNaskhArabic-Regular", "NotoSansHebrew-Regular",
                                             "NotoSansDevanagari-Regular", "NotoSansCJKsc-Regular-Identity-H"}));

  const std::string text = pdftotext(written->path);
  // The line break after each message shows that it was read back whole, in reading order, and as
  // the end of its line.
  for (const std::string& message : texts) EXPECT_NE(text.find(message + "\n"), std::string::npos) << message;
  EXPECT_NE(text.find("Tarnik Import · " + title + "\n"), std::string::npos);
  EXPECT_NE(text.find("Page 1 of 1"), std::string::npos);
}

// A long conversation runs over many pages. The footer of each ends at the text area's right edge;
// a title too long for one line is cut in the page header.
TEST(PdfDocument, LongConversationPages) {
  MessagesDbBuilder db;
  // The title comes to 7 + 20 × 17 + 12 = 359 characters, far too long for one line. Its closing
  // words occur nowhere else, so finding them tells whether the end of the title was kept.
  std::string title = "A group";
  for (int i = 0; i < 20; ++i) title += " with a long name";
  title += " ending here";
  const std::int64_t sam = db.add_handle({.id = "+447700900123"});
  const std::int64_t ali = db.add_handle({.id = "+447700900456"});
  const std::int64_t group = db.add_chat({.display_name = title, .members = {sam, ali}});
  for (int i = 0; i < 200; ++i)
    db.add_message({.in_chat = group, .text = "Message number " + std::to_string(i) + " with a few words in it.",
                    .handle_id = sam, .is_from_me = i % 2, .date = kAt + i * kSecond});
  Store store = open_fixture(db);
  const ExportOptions options = london_with_tool();
  const Transcript transcript = transcript_of(store, {group}, options);
  // The page count is worked out from the layout alone and must later agree with what pdfinfo
  // finds in the file.
  const std::size_t pages = paginate_pdf(lay_out(transcript, options, store).lines).size();
  ASSERT_GE(pages, 10u);
  const auto pdf = render_pdf(transcript, options, store, kTextFile, kMadeAt);
  ASSERT_TRUE(pdf) << pdf.error().text();
  const auto written = write_pdf(*pdf);

  EXPECT_EQ(pdfinfo_field(run_command("pdfinfo " + written->path.string()).output, "Pages"), std::to_string(pages));
  const std::string last = std::to_string(pages);
  // With -bbox the tool lists each word with its box. The match needs the page count to be the
  // last word before the page closes, so it finds the "N" of "of N" in the footer and not a number
  // in a message.
  const std::string words = pdftotext(written->path, "-bbox -f " + last + " -l " + last);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(words, match, std::regex("xMax=\"([0-9.]+)\"[^>]*>" + last + "</word>\\s*</page>")))
      << words;
  // 545.28 is 50 points in from the page width of 595.28. The tolerance covers rounding in the
  // font's widths and in the tool's output.
  EXPECT_NEAR(std::stod(match[1]), 545.28, 0.05);
  EXPECT_NE(words.find(">Page</word>"), std::string::npos);

  // The whole title on the first page; the page header keeps only what fits on its line.
  EXPECT_NE(pdftotext(written->path, "-f 1 -l 1").find("ending here"), std::string::npos);
  // Starting with the page's first words shows that the header comes before the messages in the
  // text, and the absence of "ending" shows that it was cut.
  const std::string second = pdftotext(written->path, "-f 2 -l 2");
  EXPECT_TRUE(second.starts_with("Tarnik Import · A group with a long name")) << second;
  EXPECT_EQ(second.find("ending"), std::string::npos) << second;
}

// Each document embeds only its own glyphs: nothing drawn in one export reaches the next.
TEST(PdfDocument, EachDocumentHasItsOwnSubsets) {
  MessagesDbBuilder db;
  const std::int64_t chat = db.add_chat({.members = {db.add_handle({.id = "+447700900123"})}});
  // The Cyrillic word is in the first message only, and the second is a minute later, so the start
  // date alone decides whether the document needs the letter.
  db.add_message({.in_chat = chat, .text = "Жук", .date = kAt});
  db.add_message({.in_chat = chat, .text = "plain", .date = kAt + 60 * kSecond});
  Store store = open_fixture(db);
  // Whether the document's character maps know the letter Ж (U+0416).
  auto maps_zhe = [&](std::optional<UtcTime> from) {
    ExportOptions options = london_with_tool();
    options.from = from;
    const auto pdf = render_pdf(transcript_of(store, {chat}, options), options, store, kTextFile, kMadeAt);
    EXPECT_TRUE(pdf);
    // The file's holder is a temporary that lives until the end of this statement, long enough for
    // qpdf to read from its directory. The Unicode maps are compressed in the PDF, so the search
    // has to be made in the rewritten file.
    return uncompressed(write_pdf(pdf.value_or(""))->path).find("<0416>") != std::string::npos;
  };
  // The order matters: the document with the letter is made first, so glyphs left over from it
  // would show up in the second. That one starts 30 seconds after the Cyrillic message and holds
  // just "plain".
  EXPECT_TRUE(maps_zhe(std::nullopt));
  EXPECT_FALSE(maps_zhe(at(1704463402 + 30)));
}

// A page as pdftoppm renders it: grey levels, one byte a pixel, `scale` pixels a point.
struct RenderedPage {
  std::size_t width = 0, height = 0;
  // Rows follow one another from the top, so the pixel at x, y is at y * width + x.
  std::vector<std::uint8_t> grey;
  double scale = 0;
  // Whether any pixel in the box of points (from the page's top left) is darker than mid grey.
  bool has_ink(double left, double top, double right, double bottom) const {
    // Points are turned into pixels by the scale and rounded down: at 4 pixels a point, 10.3
    // becomes 41. The right and bottom edges aren't included, and anything beyond the page is
    // skipped, so a box outside it has no ink.
    for (auto y = static_cast<std::size_t>(top * scale); y < static_cast<std::size_t>(bottom * scale) && y < height; ++y)
      for (auto x = static_cast<std::size_t>(left * scale); x < static_cast<std::size_t>(right * scale) && x < width; ++x)
        if (grey[y * width + x] < 128) return true;
    return false;
  }
};

RenderedPage render_first_page(const fs::path& pdf) {
  // 288 dots an inch over 72 points an inch gives 4 pixels a point, fine enough for the thin
  // outline of a small box to stay dark.
  constexpr int kDpi = 288;
  // pdftoppm adds the .pgm ending itself, and -singlefile keeps it from adding a page number, so
  // the name read back below is known.
  const fs::path stem = pdf.parent_path() / "page";
  EXPECT_EQ(run_command("pdftoppm -gray -r " + std::to_string(kDpi) + " -f 1 -l 1 -singlefile " + pdf.string() + " " +
                        stem.string()).status, 0);
  const auto bytes = read_file(stem.string() + ".pgm");
  RenderedPage page;
  page.scale = kDpi / 72.0;
  // The header is a few short text fields, so the first 64 bytes are enough and the pixel data
  // isn't copied into the stream.
  std::istringstream header(std::string(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 64)));
  std::string magic;
  int most = 0;
  header >> magic >> page.width >> page.height >> most;
  EXPECT_EQ(magic, "P5");
  // Reading the greatest grey value stops just before the single whitespace byte that ends a PGM
  // header, and the pixels begin one byte later. The size check below would reveal a wrong offset.
  const auto pixels = static_cast<std::size_t>(header.tellg()) + 1;
  page.grey.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pixels), bytes.end());
  EXPECT_EQ(page.grey.size(), page.width * page.height);
  return page;
}

// The word's box as pdftotext finds it on the first page: left, top, right, bottom in points.
std::optional<std::array<double, 4>> word_box(const fs::path& pdf, const std::string& word) {
  // The boxes are measured in points from the page's top left, the same system has_ink uses. The
  // word goes into the pattern as it is, and the first match on the page is taken.
  const std::string words = pdftotext(pdf, "-bbox -f 1 -l 1");
  std::smatch match;
  if (!std::regex_search(words, match, std::regex("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" "
                                                  "yMax=\"([0-9.]+)\">" + word + "</word>")))
    return std::nullopt;
  return std::array<double, 4>{std::stod(match[1]), std::stod(match[2]), std::stod(match[3]), std::stod(match[4])};
}

// The number of contours of glyph 0 in the subset of `font` (its PostScript name) embedded in the
// PDF, as qpdf takes the font program out and fontTools reads it.
int glyph_zero_contours(const fs::path& pdf, const std::string& font) {
  // qpdf lists the objects as JSON with the streams inline in base64. The script finds the font
  // descriptor whose name ends in a plus sign and the wanted name, follows its /FontFile2
  // reference to the stream, and has fontTools print the contour count of the first glyph.
  const std::string script =
      "import base64, io, json, subprocess, sys\n"
      "from fontTools.ttLib import TTFont\n"
      "listed = subprocess.run(['qpdf', '--json=2', '--json-key=qpdf', '--json-stream-data=inline',\n"
      "                         '--decode-level=generalized', sys.argv[1]], capture_output=True, check=True)\n"
      "objects = json.loads(listed.stdout)['qpdf'][1]\n"
      "for entry in objects.values():\n"
      "    d = entry.get('value')\n"
      "    if isinstance(d, dict) and d.get('/Type') == '/FontDescriptor' and d['/FontName'].endswith('+' + sys.argv[2]):\n"
      "        program = base64.b64decode(objects['obj:' + d['/FontFile2']]['stream']['data'])\n"
      "        subset = TTFont(io.BytesIO(program))\n"
      "        print(subset['glyf'][subset.getGlyphOrder()[0]].numberOfContours)\n";
  const fs::path file = pdf.parent_path() / "glyph_zero.py";
  write_file(file, std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
  const CommandResult result = run_command("/usr/bin/python3 " + file.string() + " " + pdf.string() + " " + font);
  EXPECT_EQ(result.status, 0);
  // When no such font is found nothing is printed and -1 is returned, so a caller that asks for
  // more than 0 fails in that case as well as for an empty glyph.
  return result.output.empty() ? -1 : std::stoi(result.output);
}

// Characters no font has are drawn as the text font's empty box, as the notice on the first page
// says: the boxes of a Thai word, six characters in Noto Sans, each leave ink where pdftotext places
// it, and the subset keeps glyph 0's outline.
TEST(PdfDocument, CharactersNoFontHasShowAsBoxes) {
  const std::string thai = "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35";
  // Counted in code points: two of the six are vowel signs that would normally sit above a
  // consonant, but here each gets a box of its own.
  constexpr int kCharacters = 6;
  MessagesDbBuilder db;
  const std::int64_t chat = db.add_chat({.members = {db.add_handle({.id = "+447700900123"})}});
  db.add_message({.in_chat = chat, .text = thai, .date = kAt});
  Store store = open_fixture(db);
  const ExportOptions options = london_with_tool();
  const auto pdf = render_pdf(transcript_of(store, {chat}, options), options, store, kTextFile, kMadeAt);
  ASSERT_TRUE(pdf) << pdf.error().text();
  const auto written = write_pdf(*pdf);

  const auto box = word_box(written->path, thai);
  ASSERT_TRUE(box);
  const auto [left, top, right, bottom] = *box;
  const RenderedPage page = render_first_page(written->path);
  // The boxes are equally wide, so the word's width divided by six gives the place of each. The
  // loop looks at the middle half of each place: with boxes 6 points wide, the first is searched
  // from 1.5 to 4.5. Ink from a neighbour's side can't then pass for the box's own.
  const double each = (right - left) / kCharacters;
  for (int i = 0; i < kCharacters; ++i)
    EXPECT_TRUE(page.has_ink(left + (i + 0.25) * each, top, left + (i + 0.75) * each, bottom)) << "box " << i;
  // Ink alone doesn't show which glyph was drawn. This checks the embedded font itself, where
  // subsetting could have emptied the outline of glyph 0.
  EXPECT_GT(glyph_zero_contours(written->path, "NotoSans-Regular"), 0);
}

}  // namespace
}  // namespace tarnik::transcript
