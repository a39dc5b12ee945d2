/*
 * Checks the chat layer against small message databases built in the tests. Each database test
 * fills a builder with handles, chats and messages, opens it as a Store through open_fixture, and
 * compares what the functions return with the row ids the builder gave back. Stores with fewer
 * columns or tables are built too, to show that missing ones read as absent. The Apple date test
 * needs no store and runs from a table of values.
 */
#include "engine/messages/chats.hpp"

#include <gtest/gtest.h>

#include "tests/support/message_stores.hpp"

namespace tarnik::messages {
namespace {

using namespace testing;
using test_support::MessagesDbBuilder;
using test_support::MessagesLayout;

// Covers the clean-up list_chats does: member order and repeats, blank names, NULL texts and join
// rows that lead nowhere.
TEST(Chats, ListsChatsWithMembers) {
  MessagesDbBuilder db;
  std::int64_t h1 = db.add_handle({.id = "+447700900123"});
  std::int64_t h2 = db.add_handle({.id = "+447700900456"});
  // The members are given out of order and with h2 twice, and the name is only white space, so the
  // sorting, the dropping of repeats and the visible-character test all have something to do.
  std::int64_t c1 = db.add_chat({.guid = "g1", .chat_identifier = "+447700900123", .service_name = "SMS",
                                 .display_name = " \n ", .style = 45, .members = {h2, h1, h2}});
  std::int64_t c2 = db.add_chat({.display_name = " Trip\n  2024 "});
  db.join_chat_handle(999, h1);  // a chat that does not exist
  Store store = open_fixture(db);
  auto chats = list_chats(store);
  ASSERT_TRUE(chats) << chats.error().text();
  ASSERT_EQ(chats->size(), 2u);
  const Chat& a = (*chats)[0];
  EXPECT_EQ(a.rowid, c1);
  EXPECT_EQ(a.guid, "g1");
  EXPECT_EQ(a.service_name, "SMS");
  EXPECT_EQ(a.display_name, std::nullopt);
  EXPECT_EQ(a.style, 45);
  EXPECT_EQ(a.members, (std::vector<std::int64_t>{h1, h2}));
  // The style is 45, not 43, so it is the two members that make this a group.
  EXPECT_TRUE(is_group_chat(a));
  const Chat& b = (*chats)[1];
  EXPECT_EQ(b.rowid, c2);
  EXPECT_EQ(b.guid, "");
  EXPECT_EQ(b.chat_identifier, "");
  // The line break and the run of spaces become one space, and the ends are trimmed.
  EXPECT_EQ(b.display_name, "Trip 2024");
  EXPECT_FALSE(is_group_chat(b));

  // Without the optional chat columns the same chats list with those fields absent.
  MessagesDbBuilder bare(MessagesLayout::RequiredOnly);
  // The style given here has no column to go to in this layout, so it must come back absent and
  // not as 43.
  bare.add_chat({.guid = "g", .chat_identifier = "x", .service_name = "SMS", .style = 43});
  Store bare_store = open_fixture(bare);
  auto bare_chats = list_chats(bare_store);
  ASSERT_TRUE(bare_chats);
  EXPECT_EQ((*bare_chats)[0].service_name, std::nullopt);
  EXPECT_EQ((*bare_chats)[0].style, std::nullopt);
}

// One chat holds a message of each kind, with types just inside and just outside the reaction
// range, so that the index and the counts can be checked against the same rows.
TEST(Chats, IndexKindsDeletionAndStats) {
  MessagesDbBuilder db;
  std::int64_t c1 = db.add_chat({.guid = "c1"});
  std::int64_t c2 = db.add_chat({.guid = "c2"});
  auto message = [&](std::int64_t chat, std::int64_t date, std::optional<std::int64_t> type = {},
                     std::optional<std::int64_t> item = {}) {
    return db.add_message({.in_chat = chat, .date = date, .item_type = item, .associated_message_type = type});
  };
  std::int64_t m1 = message(c1, 500);
  std::int64_t m2 = message(c1, 0);                    // counted, but no time
  std::int64_t r1 = message(c1, 600, 2000);            // reactions at both ends of the range
  std::int64_t r2 = message(c1, 600, 3999);
  std::int64_t n1 = message(c1, 700, 1999);            // not a reaction
  std::int64_t n2 = message(c1, 700, 4000);
  std::int64_t e1 = message(c1, 800, 0, 3);            // an event
  std::int64_t both = message(c1, 900);
  db.join_recently_deleted({.chat_id = c1, .message_id = both});  // also plainly joined: not deleted
  // Not placed in a chat when added; the Recently Deleted join on the next line is its only link
  // to c1, so it must be indexed as deleted.
  std::int64_t gone = db.add_message({.date = 1000});
  db.join_recently_deleted({.chat_id = c1, .message_id = gone});
  db.join_chat_message({.chat_id = c2, .message_id = m1});  // shared with chat 2
  std::int64_t m3 = message(c2, 100);

  Store store = open_fixture(db);
  auto index = index_chat_messages(store, std::nullopt);
  ASSERT_TRUE(index) << index.error().text();
  using K = EntryKind;
  // In ascending message id, which is the order the messages were added in. The one joined both
  // ways appears once, with its plain row.
  const std::vector<IndexEntry> expected = {
      {m1, 500, false, K::Message},   {m2, 0, false, K::Message},     {r1, 600, false, K::Reaction},
      {r2, 600, false, K::Reaction},  {n1, 700, false, K::Message},   {n2, 700, false, K::Message},
      {e1, 800, false, K::Event},     {both, 900, false, K::Message}, {gone, 1000, true, K::Message},
  };
  EXPECT_EQ(index->at(c1), expected);

  // Six messages: m1, m2, n1, n2, both and gone. Of these, gone is the one deleted; r1 and r2 are
  // the two reactions, and the event is in no count. First is 500 because the date 0 of m2 is
  // passed over, and last is 1000 from the deleted message.
  EXPECT_EQ(chat_stats({c1}, *index), (ChatStats{500, 1000, 6, 1, 2}));
  // Chat 2 adds only m3, dated 100, so messages rise from 6 to 7 and first drops to 100.
  EXPECT_EQ(chat_stats({c1, c2}, *index), (ChatStats{100, 1000, 7, 1, 2}));  // m1 once
  // Chat 999 is not in the index and adds nothing; m1 and m3 remain.
  EXPECT_EQ(chat_stats({c2, 999}, *index), (ChatStats{100, 500, 2, 0, 0}));

  auto only_c2 = index_chat_messages(store, std::vector<std::int64_t>{c2});
  ASSERT_TRUE(only_c2);
  EXPECT_EQ(only_c2->size(), 1u);
  EXPECT_EQ(only_c2->at(c2).size(), 2u);
  // An empty list asks for no chats, unlike std::nullopt above, which asks for all of them.
  auto none = index_chat_messages(store, std::vector<std::int64_t>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  (void)m3;

  // Without the Recently Deleted table nothing is deleted.
  MessagesDbBuilder old(MessagesLayout::NoRecentlyDeleted);
  std::int64_t c = old.add_chat({});
  old.add_message({.in_chat = c, .date = 1});
  Store old_store = open_fixture(old);
  auto old_index = index_chat_messages(old_store, std::nullopt);
  ASSERT_TRUE(old_index);
  EXPECT_FALSE(old_index->at(c)[0].deleted);
}

// The cases sit on both sides of each boundary: zero, the last value read as seconds, the first
// read as nanoseconds, and the largest 64-bit value.
TEST(Chats, AppleTimes) {
  using namespace std::chrono;
  // Seconds are a 64-bit count and may run far past a minute, so a case can be written as an
  // offset from the start of 2001.
  auto utc = [](int y, unsigned mo, unsigned d, int h, int mi, std::int64_t s, std::uint32_t ns = 0) {
    return UtcTime{sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s}, ns};
  };
  // The value 1,000,000,000,000 is still whole seconds, while one more is 1,000 seconds and 1
  // nanosecond, hence 00:16:40. INT64_MAX splits into 9,223,372,036 seconds and 854,775,807
  // nanoseconds, so the nanoseconds still fit their 32-bit field.
  const std::pair<std::int64_t, std::optional<UtcTime>> cases[] = {
      {0, std::nullopt},
      {-5, std::nullopt},
      {1, utc(2001, 1, 1, 0, 0, 1)},
      {700'000'000, utc(2023, 3, 8, 20, 26, 40)},
      {1'000'000'000'000, utc(2001, 1, 1, 0, 0, 1'000'000'000'000)},
      {1'000'000'000'001, utc(2001, 1, 1, 0, 16, 40, 1)},
      {726'000'000'123'456'789, utc(2024, 1, 3, 18, 40, 0, 123'456'789)},
      {INT64_MAX, utc(2001, 1, 1, 0, 0, 9'223'372'036, 854'775'807)},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(apple_time_to_utc(value), expected) << value;
}

// Follows handles through to contact names, then to keys, then to the choice of chats for one
// export, all on one store.
TEST(Chats, ParticipantsKeysAndExportChoice) {
  MessagesDbBuilder db;
  // The cards are laid out so that the number ending 123 is on one card, while those ending 999
  // and 555 are each on two cards with different names.
  test_support::AddressBookBuilder book;
  book.add_person({.first = "Ann", .last = "Lee", .phones = {"+447700900123"}});
  book.add_person({.first = "Ann", .last = "Lee", .phones = {"+447700900999"}});
  book.add_person({.first = "Bob", .phones = {"+447700900999"}});
  std::int64_t bob_card_a = book.add_person({.first = "Bob", .phones = {"+447700900555"}});
  book.add_person({.first = "Robert", .phones = {"+447700900555"}});
  book.add_person({.first = "Bank", .phones = {"12345"}});

  std::int64_t ann = db.add_handle({.id = "+447700900123"});
  // The same number as ann in national form; the two must classify alike for their chats to be
  // joined below.
  std::int64_t ann_national = db.add_handle({.id = "07700 900123"});
  std::int64_t two_names = db.add_handle({.id = "+447700900555"});
  std::int64_t bank = db.add_handle({.id = "12345"});
  std::int64_t empty = db.add_handle({.id = ""});
  std::int64_t c_ann = db.add_chat({.chat_identifier = "+447700900123", .members = {ann}});
  std::int64_t c_ann2 = db.add_chat({.chat_identifier = "x", .members = {ann_national}});
  std::int64_t c_two = db.add_chat({.members = {two_names}});
  std::int64_t c_group = db.add_chat({.members = {ann, two_names}});
  std::int64_t c_nomember = db.add_chat({.chat_identifier = "+447700900777"});
  // No handle has row id 999, so this chat must fall back to its identifier. The next chat's
  // member does have a row, but an empty id, so its identifier must not be used.
  std::int64_t c_unknown = db.add_chat({.chat_identifier = "fallback", .members = {999}});
  std::int64_t c_empty = db.add_chat({.chat_identifier = "ignored", .members = {empty}});
  Store store = open_fixture(db, &book);
  auto chats = list_chats(store).value();
  auto chat = [&](std::int64_t id) { return *std::find_if(chats.begin(), chats.end(), [&](const Chat& c) { return c.rowid == id; }); };

  Participant p = participant_for_handle(store, "+447700900123");
  EXPECT_EQ(p.contact_name, "Ann Lee");
  EXPECT_EQ(p.given_name, "Ann");
  EXPECT_FALSE(p.ambiguous);
  EXPECT_EQ(p.display, "+44 7700 900123");
  Participant q = participant_for_handle(store, "+447700900999");  // two cards, names differ
  EXPECT_TRUE(q.ambiguous);
  EXPECT_EQ(q.contact_name, std::nullopt);
  EXPECT_FALSE(participant_for_handle(store, "12345").is_person);  // a short code, even on a card
  // An empty handle gets no contact name but still counts as a person, which is the default for a
  // handle that is neither a short code nor a sender name.
  Participant none = participant_for_handle(store, "");
  EXPECT_TRUE(none.is_person);
  EXPECT_EQ(none.contact_name, std::nullopt);
  EXPECT_FALSE(participant_for_handle_id(store, empty));
  EXPECT_FALSE(participant_for_handle_id(store, 999));
  EXPECT_EQ(participant_for_handle_id(store, bank)->raw, "12345");

  EXPECT_EQ(person_handle(store, chat(c_nomember)), "+447700900777");
  EXPECT_EQ(person_handle(store, chat(c_unknown)), "fallback");
  EXPECT_EQ(person_handle(store, chat(c_empty)), std::nullopt);

  EXPECT_EQ(person_key(store, chat(c_group), true), std::nullopt);
  // Ann's number is on a single card, so the key names its record; without contacts the same chat
  // falls back to its number.
  EXPECT_EQ(person_key(store, chat(c_ann), true), "contact:1");
  EXPECT_EQ(person_key(store, chat(c_ann), false), "key:Phone(\"+447700900123\")");
  // Two cards hold this number, so no single record stands for it and the handle key is used even
  // with contacts on.
  EXPECT_EQ(person_key(store, chat(c_two), true), "key:Phone(\"+447700900555\")");
  EXPECT_EQ(contact_of_chat(store, chat(c_two)), std::nullopt);
  (void)bob_card_a;

  using Ids = std::vector<std::int64_t>;
  // With error set the choice must be refused with that text; otherwise chosen is the number of
  // chats expected back.
  struct Case {
    Ids ids;
    std::optional<std::string> error;
    std::size_t chosen = 0;
  };
  // A repeated id comes back as one chat, and a group passes alone but not beside another chat.
  // c_ann2 has the identifier "x", yet it matches c_ann because the member's handle comes first.
  // c_empty has neither key nor record, so it matches nobody.
  const Case cases[] = {
      {{}, "No conversation was chosen."},
      {{424242}, "That conversation is not in this messages database."},
      {{c_ann, c_ann}, std::nullopt, 1},
      {{c_group}, std::nullopt, 1},
      {{c_group, c_ann}, "A group chat is made into a transcript on its own, never with other chats."},
      {{c_ann, c_ann2}, std::nullopt, 2},  // the same number written two ways
      {{c_ann, c_two}, "Chats of different people are never put into one transcript."},
      {{c_ann, c_empty}, "Chats of different people are never put into one transcript."},
  };
  for (const auto& c : cases) {
    auto chosen = resolve_export_chats(store, c.ids, chats);
    if (c.error) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().text(), *c.error);
    } else {
      ASSERT_TRUE(chosen) << chosen.error().text();
      EXPECT_EQ(chosen->size(), c.chosen);
    }
  }
}

}  // namespace
}  // namespace tarnik::messages
