/*
 * Checks the transcript text from end to end: each test but the one for sender names fills a
 * fixture database through the builders, opens it as a Store and calls render_transcript_text,
 * then looks at the text, the escape count or the error. Messages are dated as offsets from one
 * shared instant, so the printed times follow by adding seconds. Small conversations are compared
 * as whole text or by searching for single lines, and two large ones test how separately made
 * blocks are joined. The cutting and escaping of sender names is tested by calling sender_text
 * directly.
 */
#include "engine/transcript/transcript.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/message_stores.hpp"

namespace tarnik::transcript {
namespace {

using namespace messages;
using namespace messages::testing;
using test_support::MessagesDbBuilder;

// 2024-01-05 14:03:22 UTC as an Apple date in nanoseconds.

ExportOptions london() {
  // London is at UTC+0 in January, so 14:03:22 UTC is also printed as 14:03:22 and the expected
  // times need no shift.
  ExportOptions o;
  o.time_zone = "Europe/London";
  return o;
}

// The header lines that stay the same for the conversation below, placed after the lines that name
// the person and the time zone and before the first separator. They are compared byte for byte, so
// any change to the wording in the renderer must be made here too.
const char* const kFixedLines =
    "Lines in square brackets were added by Tarnik Import: attachments (listed by name; the files stay on the "
    "iPhone), reactions, edits, unsent messages and replies.\n"
    "Messages marked (in Recently Deleted on the iPhone) were still in Recently Deleted when the iPhone was read.\n"
    "Where a line of message text begins with a backslash, or a backslash follows the day number of a date, Tarnik "
    "Import added it so that Tarnik does not mistake the line for the start of a new message. The PDF shows every "
    "message exactly as sent.\n"
    "The fingerprints that show this file has not changed are in the manifest made with it.\n";

TEST(Transcript, PersonConversation) {
  MessagesDbBuilder db;
  std::int64_t sam = db.add_handle({.id = "+447700900123"});
  std::int64_t chat = db.add_chat({.chat_identifier = "+447700900123", .members = {sam}});
  // Only the second body line begins with a bracket, so it gains a backslash and is the one escape
  // counted below.
  db.add_message({.guid = "a", .in_chat = chat, .text = "Hello\n[not a note]", .handle_id = sam, .date = kAt, .is_read = 1});
  // 39 seconds after 14:03:22 gives the 14:04:01 in the expected header line.
  db.add_message({.guid = "b", .in_chat = chat, .text = "Hi!", .is_from_me = 1, .date = kAt + 39 * kSecond, .is_delivered = 1});
  db.add_message({.guid = "c", .in_chat = chat, .text = "no time"});
  // No in_chat is given: only the Recently Deleted join on the next line ties this message to the
  // chat. It must still appear in date order, at 14:04:22, with its mark.
  std::int64_t gone = db.add_message({.guid = "d", .text = "oops", .handle_id = sam, .date = kAt + 60 * kSecond});
  db.join_recently_deleted({.chat_id = chat, .message_id = gone});
  Store store = open_fixture(db);
  ExportOptions options = london();
  options.their_name = "Sam";
  auto transcript = render_transcript_text(store, {{chat}}, options);
  ASSERT_TRUE(transcript) << transcript.error().text();
  EXPECT_EQ(transcript->text,
            std::string("Tarnik Import transcript: Sam\n"
                        "Times are the iPhone's own sent and received times (Apple's message date), shown in "
                        "Europe/London time with summer time applied.\n"
                        "Messages marked \"to Sam\" were sent by you; messages marked \"from\" were received.\n") +
                kFixedLines +
                "----------------------------------------------------\n"
                "Sam\n"
                "2024-01-05 14:03:22 from Sam (+44 7700 900123) - Read\n"
                "\n"
                "Hello\n"
                "\\[not a note]\n"
                "\n"
                "----------------------------------------------------\n"
                "Sam\n"
                "2024-01-05 14:04:01 to Sam (+44 7700 900123) - Delivered\n"
                "\n"
                "Hi!\n"
                "\n"
                "----------------------------------------------------\n"
                "Sam\n"
                "2024-01-05 14:04:22 from Sam (in Recently Deleted on the iPhone) (+44 7700 900123) - Unread\n"
                "\n"
                "oops\n"
                "\n");
  EXPECT_EQ(transcript->lines_escaped, 1u);
  EXPECT_EQ(transcript->conversation.messages.size(), 4u);  // the undated one is loaded, not written
}

TEST(Transcript, GroupSendersAndHandleLines) {
  MessagesDbBuilder db;
  std::int64_t a = db.add_handle({.id = "+447700900123"});
  std::int64_t b = db.add_handle({.id = "+447700900456"});
  std::int64_t group = db.add_chat({.display_name = "Book club", .members = {a, b}});
  db.add_message({.in_chat = group, .text = "x", .handle_id = a, .date = kAt});
  // A received message without a handle has no participant to name, so its header must say
  // "Unknown sender" rather than leave the brackets out.
  db.add_message({.in_chat = group, .text = "y", .date = kAt + kSecond});
  db.add_message({.in_chat = group, .text = "z", .is_from_me = 1, .date = kAt + 2 * kSecond});
  Store store = open_fixture(db);
  auto transcript = render_transcript_text(store, {{group}}, london());
  ASSERT_TRUE(transcript) << transcript.error().text();
  const std::string& text = transcript->text;
  EXPECT_NE(text.find("Messages marked \"to Book club\" were sent by you; messages marked \"from Book club\" were sent "
                      "by the person named in brackets after it.\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n2024-01-05 14:03:22 from Book club (+44 7700 900123) - Unread\n"), std::string::npos);
  EXPECT_NE(text.find("\n2024-01-05 14:03:23 from Book club (Unknown sender) - Unread\n"), std::string::npos);
  // A sent message in a group goes from the name straight to the status, with no sender in
  // brackets.
  EXPECT_NE(text.find("\n2024-01-05 14:03:24 to Book club - Sent\n"), std::string::npos);
}

TEST(Transcript, SenderNames) {
  // Both a number and a contact name are set, so every result also shows that the contact name is
  // the one used.
  auto named = [](std::string name) {
    Participant p;
    p.display = "+44 7700 900123";
    p.contact_name = std::move(name);
    return sender_text(&p);
  };
  // The ellipsis counts towards the limit of 40: 39 letters plus the ellipsis. Exactly 40 letters,
  // as in the next check, stay whole.
  EXPECT_EQ(named(std::string(50, 'a')), std::string(39, 'a') + "\u2026");
  EXPECT_EQ(named(std::string(40, 'a')), std::string(40, 'a'));
  // The emoji takes two UTF-16 units, numbers 39 and 40. With the ellipsis needing a place, only
  // half of it would fit, so it is dropped whole and 38 letters remain.
  EXPECT_EQ(named(std::string(38, 'a') + "\U0001F600" + "bb"), std::string(38, 'a') + "\u2026");
  // The cut would leave a space as unit 39; it is removed so that the ellipsis follows the last
  // letter directly.
  EXPECT_EQ(named(std::string(38, 'a') + " " + std::string(5, 'b')), std::string(38, 'a') + "\u2026");
  EXPECT_EQ(named("Sam to go"), "Sam to\\ go");
  // Only whole words are marked, in either case: "Toby" and "tofrom" stay as they are, while
  // "From" gets its backslash even at the end of the name.
  EXPECT_EQ(named("Toby tofrom From"), "Toby tofrom From\\");
  EXPECT_EQ(named("Al (+44)"), "Al (\\+44)");
  // A name that starts like a date is escaped at its front, as a body line would be.
  EXPECT_EQ(named("12 Jan 2024 club"), "\\12 Jan 2024 club");
  EXPECT_EQ(sender_text(nullptr), "Unknown sender");
}

// A block longer than the pieces the blocks are gathered in is a piece of its own, between the
// pieces of the short blocks around it; it must land once, in its place, with its escapes counted once.
TEST(Transcript, LongMessageAmongShortOnes) {
  MessagesDbBuilder db;
  std::int64_t sam = db.add_handle({.id = "+447700900123"});
  std::int64_t chat = db.add_chat({.chat_identifier = "+447700900123", .members = {sam}});
  std::string long_text;
  // Each line is 8 bytes as sent and 9 once escaped: 3,840,000 bytes against 4,320,000. Only the
  // escaped size passes 4 MiB (4,194,304), so a lower count could stop the test from reaching the
  // long-block case.
  constexpr int kLines = 480'000;  // 4.3 MB once escaped, more than a piece's 4 MiB
  for (int i = 0; i < kLines; ++i) long_text += "5 Jan x\n";
  // Without the last newline the message has exactly kLines lines and no empty one at its end.
  long_text.pop_back();
  db.add_message({.in_chat = chat, .text = "[before]", .handle_id = sam, .date = kAt, .is_read = 1});
  db.add_message({.in_chat = chat, .text = long_text, .handle_id = sam, .date = kAt + kSecond, .is_read = 1});
  db.add_message({.in_chat = chat, .text = "[after]", .handle_id = sam, .date = kAt + 2 * kSecond, .is_read = 1});
  Store store = open_fixture(db);
  ExportOptions options = london();
  options.their_name = "Sam";
  auto transcript = render_transcript_text(store, {{chat}}, options);
  ASSERT_TRUE(transcript) << transcript.error().text();

  // The body is passed with its own final newline; the format adds the blank line that closes a
  // block.
  auto block = [](std::string_view time, std::string_view body) {
    return fmt::format("----------------------------------------------------\nSam\n{} from Sam (+44 7700 900123) - Read\n\n{}\n",
                       time, body);
  };
  std::string escaped_long;
  for (int i = 0; i < kLines; ++i) escaped_long += "\\5 Jan x\n";
  const std::string messages = block("2024-01-05 14:03:22", "\\[before]\n") + block("2024-01-05 14:03:23", escaped_long) +
                               block("2024-01-05 14:03:24", "\\[after]\n");
  const std::string& text = transcript->text;
  // Stops the test here if the text is too short, since the unsigned subtraction below would
  // otherwise wrap.
  ASSERT_GE(text.size(), messages.size());
  EXPECT_TRUE(text.ends_with(messages));
  // Together with the check above, this proves that the three blocks are all there is after the
  // header: a repeated or stray block would put a separator earlier.
  EXPECT_EQ(text.find("----"), text.size() - messages.size());
  EXPECT_EQ(transcript->lines_escaped, kLines + 2u);
}

// Enough messages for the blocks to be made on several threads: each message once, in order, and
// every piece of every run in the text.
TEST(Transcript, ManyMessagesKeepTheirOrder) {
  MessagesDbBuilder db;
  std::int64_t sam = db.add_handle({.id = "+447700900123"});
  std::int64_t chat = db.add_chat({.chat_identifier = "+447700900123", .members = {sam}});
  constexpr int kMessages = 20'000;
  // One transaction around the inserts avoids a commit for each of the 20,000 messages.
  db.exec("BEGIN");
  for (int i = 0; i < kMessages; ++i)
    db.add_message({.in_chat = chat, .text = fmt::format("m{}", i), .handle_id = sam, .date = kAt + i * kSecond,
                    .is_read = 1});
  db.exec("COMMIT");
  Store store = open_fixture(db);
  auto transcript = render_transcript_text(store, {{chat}}, london());
  ASSERT_TRUE(transcript) << transcript.error().text();
  const std::string& text = transcript->text;
  std::size_t at = 0;
  for (int i = 0; i < kMessages; ++i) {
    // The newline after the number keeps "m1" from matching "m10". Each search starts where the
    // last match ended, so a body that comes too early is not found.
    const std::string body = fmt::format("\n\nm{}\n", i);
    const std::size_t found = text.find(body, at);
    ASSERT_NE(found, std::string::npos) << "message " << i << " missing or out of order";
    at = found + body.size();
  }
  EXPECT_TRUE(text.ends_with(fmt::format("\n\nm{}\n\n", kMessages - 1)));
  std::size_t blocks = 0;
  // Counts separators by the newline and first four dashes, so each long row of dashes counts
  // once. The search above would pass over a repeated block; this count would not.
  for (std::size_t p = text.find("\n----"); p != std::string::npos; p = text.find("\n----", p + 1)) ++blocks;
  EXPECT_EQ(blocks, static_cast<std::size_t>(kMessages));
}

TEST(Transcript, IncludedAndLeftOutHandles) {
  MessagesDbBuilder db;
  test_support::AddressBookBuilder book;
  // One contact owns all three numbers, which makes the three chats one person's conversation.
  // Selecting only the first two must name those in the header and report the third with its
  // message count.
  book.add_person({.first = "Sam", .phones = {"+447700900123", "+447700900124", "+447700900125"}});
  std::vector<std::int64_t> chats;
  for (const char* id : {"+447700900123", "+447700900124", "+447700900125"})
    chats.push_back(db.add_chat({.members = {db.add_handle({.id = id})}}));
  db.add_message({.in_chat = chats[0], .text = "1", .date = kAt});
  db.add_message({.in_chat = chats[1], .text = "2", .date = kAt + kSecond});
  db.add_message({.in_chat = chats[2], .text = "3", .date = kAt + 2 * kSecond});
  Store store = open_fixture(db, &book);
  auto transcript = render_transcript_text(store, {{chats[0], chats[1]}}, london());
  ASSERT_TRUE(transcript) << transcript.error().text();
  const std::string& text = transcript->text;
  EXPECT_NE(text.find("\nSam's messages are here from 2 numbers and addresses: +44 7700 900123 and +44 7700 900124. "
                      "Each message shows the one it used, after the name.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nLeft out when this file was made, as chosen: +44 7700 900125 (1 message).\n"), std::string::npos);
}

// A zone name that can't be resolved must give an error that repeats the name, not a transcript in
// some other zone.
TEST(Transcript, UnknownZone) {
  MessagesDbBuilder db;
  std::int64_t chat = db.add_chat({});
  Store store = open_fixture(db);
  ExportOptions o = london();
  o.time_zone = "Mars/Olympus";
  auto transcript = render_transcript_text(store, {{chat}}, o);
  ASSERT_FALSE(transcript);
  EXPECT_EQ(transcript.error().text(), "Unknown time zone: Mars/Olympus.");
}

}  // namespace
}  // namespace tarnik::transcript
