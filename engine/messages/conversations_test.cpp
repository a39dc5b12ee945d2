/*
 * Checks the conversation list end to end: builders fill a message database and, where wanted, an
 * address book, open_fixture makes a Store of them, and list_conversation_rows gives the rows to
 * compare. One fixture is read both with and without contacts, which shows what a contact card
 * changes in merging, titles and subtitles. Expected rows name chats by fixture number, and
 * expect_rows turns those into row ids. Two smaller tests build their own databases for
 * tie-breaking and for repeated group members.
 */
#include "engine/messages/conversations.hpp"

#include <gtest/gtest.h>

#include "tests/support/message_stores.hpp"

namespace tarnik::messages {
namespace {

using namespace testing;
using test_support::AddressBookBuilder;
using test_support::MessagesDbBuilder;

// A dozen chats: one person on one card with two numbers over three chats, a number on two cards
// with different names, a number on no card, a sender name, groups with and without a name, a
// group with only a reaction, an empty group, a chat whose member is missing from the handle map,
// and two rows that tie on count and time.
struct ConversationsFixture {
  MessagesDbBuilder db;
  AddressBookBuilder book;
  // Indexed by the chat numbers used below, 1 to 12; element 0 is unused.
  std::int64_t chat[13] = {};

  ConversationsFixture() {
    book.add_person({.first = "Ann", .last = "Lee", .phones = {"+447700900123", "+447700900124"}});
    // Two cards with different names hold this number, so its row is expected to show the number
    // as title and neither name.
    book.add_person({.first = "Bob", .phones = {"+447700900999"}});
    book.add_person({.first = "Robert", .phones = {"+447700900999"}});
    book.add_person({.first = "Cy", .phones = {"+447700900333"}});
    book.add_person({.first = "Dee", .last = "Day", .phones = {"+447700900444"}});

    auto handle = [&](const char* id) { return db.add_handle({.id = id}); };
    // ann1 and ann1_sms are one number in two written forms, so joining their chats has to go by
    // the normalised number.
    std::int64_t ann1 = handle("+447700900123"), ann2 = handle("+447700900124"), ann1_sms = handle("07700 900123");
    std::int64_t amb = handle("+447700900999"), unknown = handle("+447700900456"), bank = handle("BANK");
    std::int64_t cy = handle("+447700900333"), dee = handle("+447700900444");

    auto add_chat = [&](int n, test_support::ChatRow row) { chat[n] = db.add_chat(row); };
    add_chat(1, {.chat_identifier = "+447700900123", .service_name = "iMessage", .members = {ann1}});
    add_chat(2, {.chat_identifier = "07700 900123", .service_name = "SMS", .members = {ann1_sms}});
    add_chat(3, {.service_name = "iMessage", .members = {ann2}});
    add_chat(4, {.members = {amb}});
    add_chat(5, {.members = {unknown}});
    add_chat(6, {.display_name = "Trip", .members = {cy, dee}});
    add_chat(7, {.members = {cy, dee, unknown}});
    // Gets no message, so neither expected list has a row for it.
    add_chat(8, {.style = 43, .members = {cy}});
    // Handle 999 is not added, so the row has no participants and the title "Unknown", while its
    // handle row still takes the number from the identifier.
    add_chat(9, {.chat_identifier = "+447700900777", .members = {999}});
    add_chat(10, {.service_name = "SMS", .members = {bank}});
    add_chat(11, {.members = {unknown, amb}});
    // Has no messages of its own but shares its handle with chat 5, so it stays in that row as {5,
    // 12}.
    add_chat(12, {.service_name = "SMS", .members = {unknown}});

    auto messages = [&](int n, std::vector<std::int64_t> dates) {
      for (std::int64_t d : dates) db.add_message({.in_chat = chat[n], .date = d});
    };
    // Ann's three chats have 3, 1 and 5 messages, 9 in one row when her card joins them. Without
    // contacts her first number has 4 and her second 5, so there are two rows and the second
    // number leads.
    messages(1, {100, 200, 300});
    messages(2, {400});
    messages(3, {10, 20, 30, 40, 50});
    // Chats 4 and 5 both have two messages and a last time of 900, so the row ids decide: [4]
    // before [5, 12].
    messages(4, {800, 900});
    messages(5, {700, 900});
    messages(6, {50});
    // Counts as a reaction and not as a message, and its date does not become the row's last time.
    db.add_message({.in_chat = chat[7], .date = 70, .associated_message_type = 2000});
    messages(9, {5});
    messages(10, {1, 2, 3});
    messages(11, {60});
  }
};

struct ExpectedRow {
  std::vector<int> chats;  // fixture chat numbers
  std::string title;
  std::optional<std::string> subtitle;
  std::uint64_t messages;
  std::size_t handle_rows;
  // False in the expected lists just for the sender name "BANK", whose one participant is not a
  // person.
  bool has_person = true;
};

// A size mismatch leaves this function before the loop, which could otherwise index `expected`
// past its end. ASSERT_EQ needs the void return type for that.
void expect_rows(const std::vector<ConversationRow>& rows, const std::vector<ExpectedRow>& expected,
                 const ConversationsFixture& f) {
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::int64_t> ids;
    for (int n : expected[i].chats) ids.push_back(f.chat[n]);
    EXPECT_EQ(rows[i].chat_rowids, ids) << "row " << i;
    EXPECT_EQ(rows[i].title, expected[i].title) << "row " << i;
    EXPECT_EQ(rows[i].subtitle, expected[i].subtitle) << "row " << i;
    EXPECT_EQ(rows[i].messages, expected[i].messages) << "row " << i;
    EXPECT_EQ(rows[i].handle_rows.size(), expected[i].handle_rows) << "row " << i;
    EXPECT_EQ(rows[i].has_person, expected[i].has_person) << "row " << i;
  }
}

TEST(ConversationList, WithContactNames) {
  ConversationsFixture f;
  Store store = open_fixture(f.db, &f.book);
  auto rows = list_conversation_rows(store);
  ASSERT_TRUE(rows) << rows.error().text();
  // Counts decide first: 9, 3, 2 and 2. The three rows with one message follow by last time, 60,
  // 50 and 5, and the row with just a reaction comes last. Group rows have no handle rows.
  expect_rows(*rows,
              {
                  {{1, 2, 3}, "Ann Lee", "+44 7700 900124", 9, 2},
                  {{10}, "BANK", "Not in your contacts", 3, 1, false},
                  {{4}, "+44 7700 900999", "Not in your contacts", 2, 1},
                  {{5, 12}, "+44 7700 900456", "Not in your contacts", 2, 1},
                  {{11}, "Group: +44 7700 900456 and +44 7700 900999", "Group \u00b7 3 people", 1, 0},
                  {{6}, "Trip", "Group \u00b7 3 people", 1, 0},
                  {{9}, "Unknown", std::nullopt, 1, 1},
                  {{7}, "Group: Cy, Dee and 1 other", "Group \u00b7 4 people", 0, 0},
              },
              f);

  const ConversationRow& ann = (*rows)[0];
  // The number with more messages leads; the same number written two ways is one handle row.
  EXPECT_EQ(ann.handle_rows[0].participant.raw, "+447700900124");
  EXPECT_EQ(ann.handle_rows[0].chat_rowids, std::vector<std::int64_t>{f.chat[3]});
  EXPECT_EQ(ann.handle_rows[1].chat_rowids, (std::vector<std::int64_t>{f.chat[1], f.chat[2]}));
  EXPECT_EQ(ann.handle_rows[1].services, (std::vector<std::string>{"iMessage", "SMS"}));
  EXPECT_EQ(ann.services, (std::vector<std::string>{"iMessage", "SMS"}));
  // The second number comes first because its handle row leads. Both forms of the other number
  // match one handle row and so keep the order of their chats.
  std::vector<std::string> raw;
  for (const auto& p : ann.participants) raw.push_back(p.raw);
  EXPECT_EQ(raw, (std::vector<std::string>{"+447700900124", "+447700900123", "07700 900123"}));
  EXPECT_FALSE(ann.is_group);
  // The range spans all three chats: 10 comes from chat 3 and 400 from chat 2.
  EXPECT_EQ(ann.first, apple_time_to_utc(10));
  EXPECT_EQ(ann.last, apple_time_to_utc(400));
  EXPECT_EQ(ann.chat_guids.size(), 3u);

  const ConversationRow& reactions_only = (*rows)[7];
  EXPECT_TRUE(reactions_only.is_group);
  EXPECT_EQ(reactions_only.reactions, 1u);
  EXPECT_EQ(reactions_only.last, std::nullopt);
  EXPECT_TRUE((*rows)[6].participants.empty());
  EXPECT_EQ((*rows)[6].handle_rows[0].participant.raw, "+447700900777");
}

TEST(ConversationList, WithoutContactNames) {
  ConversationsFixture f;
  Store store = open_fixture(f.db);
  auto rows = list_conversation_rows(store);
  ASSERT_TRUE(rows) << rows.error().text();
  // With no address book nothing ties Ann's two numbers together, but chats 1 and 2 still join
  // because their handles normalise alike.
  expect_rows(*rows,
              {
                  {{3}, "+44 7700 900124", std::nullopt, 5, 1},
                  {{1, 2}, "+44 7700 900123", std::nullopt, 4, 1},
                  {{10}, "BANK", std::nullopt, 3, 1, false},
                  {{4}, "+44 7700 900999", std::nullopt, 2, 1},
                  {{5, 12}, "+44 7700 900456", std::nullopt, 2, 1},
                  {{11}, "Group: +44 7700 900456 and +44 7700 900999", "Group \u00b7 +44 7700 900456 and 1 other", 1, 0},
                  {{6}, "Trip", "Group \u00b7 +44 7700 900333 and 1 other", 1, 0},
                  {{9}, "Unknown", std::nullopt, 1, 1},
                  {{7}, "Group: +44 7700 900333, +44 7700 900444 and 1 other",
                   "Group \u00b7 +44 7700 900333 and 2 others", 0, 0},
              },
              f);
}

TEST(ConversationList, GroupNamesAndOrderTies) {
  EXPECT_EQ(group_names_text({}), "Group");
  EXPECT_EQ(group_names_text({"A"}), "Group: A");
  EXPECT_EQ(group_names_text({"A", "B"}), "Group: A and B");
  EXPECT_EQ(group_names_text({"A", "B", "C"}), "Group: A, B and 1 other");
  EXPECT_EQ(group_names_text({"A", "B", "C", "D", "E"}), "Group: A, B and 3 others");

  // Equal counts and times fall back to the chat row ids ([2] before [3, 9] before [4]); a row
  // without a dated message comes after them.
  MessagesDbBuilder db;
  std::int64_t chat[10] = {};
  // Chats 3 and 9 have the same number and so make one row. Chats 1, 6, 7 and 8 have no member and
  // get no message, so they are left out.
  const char* handle_of_chat[10] = {nullptr, "+447700900001", "+447700900002", "+447700900003", "+447700900004",
                                    "+447700900005", nullptr, nullptr, nullptr, "+447700900003"};
  for (int i = 1; i <= 9; ++i) {
    std::vector<std::int64_t> members;
    if (handle_of_chat[i]) members.push_back(db.add_handle({.id = handle_of_chat[i]}));
    chat[i] = db.add_chat({.members = members});
  }
  // Chat 4 gets its message before chat 2, so the order of insertion can't produce the expected
  // result.
  for (int i : {4, 2}) db.add_message({.in_chat = chat[i], .date = 100});
  // One message joined to both chats has to count once: counted twice, the row [3, 9] would have 2
  // messages and come first.
  std::int64_t shared = db.add_message({.in_chat = chat[3], .date = 100});
  db.join_chat_message({.chat_id = chat[9], .message_id = shared});
  // A date of 0 leaves this row without a last time, so it sorts after the three that have one.
  db.add_message({.in_chat = chat[5], .date = 0});
  Store store = open_fixture(db);
  auto rows = list_conversation_rows(store);
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<std::vector<std::int64_t>> order;
  for (const auto& row : *rows) order.push_back(row.chat_rowids);
  EXPECT_EQ(order, (std::vector<std::vector<std::int64_t>>{{chat[2]}, {chat[3], chat[9]}, {chat[4]}, {chat[5]}}));
}

// A group's members are listed once each, in the order they come, whether a handle is joined twice
// or two handles carry the same number.
TEST(ConversationList, GroupMembersOnceEach) {
  MessagesDbBuilder db;
  std::int64_t a = db.add_handle({.id = "+447700900002", .service = "iMessage"});
  std::int64_t b = db.add_handle({.id = "+447700900001", .service = "iMessage"});
  std::int64_t a_sms = db.add_handle({.id = "+447700900002", .service = "SMS"});
  // The first a and b are added; a_sms is then refused because its text equals that of a, and the
  // last b as a repeat.
  std::int64_t chat = db.add_chat({.style = test_support::kGroupChatStyle, .members = {a, b, a_sms, b}});
  db.add_message({.in_chat = chat, .date = 100});
  Store store = open_fixture(db);
  auto rows = list_conversation_rows(store);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  std::vector<std::string> raw;
  for (const auto& p : rows->front().participants) raw.push_back(p.raw);
  EXPECT_EQ(raw, (std::vector<std::string>{"+447700900002", "+447700900001"}));
  // The subtitle starts with the number ending in 1 because names are sorted for it, though the
  // number ending in 2 is the first participant.
  EXPECT_EQ(rows->front().subtitle, "Group \u00b7 +44 7700 900001 and 1 other");
}

}  // namespace
}  // namespace tarnik::messages
