// The list's message index against the query that defines it (index_chat_messages over every chat):
// stores of random shapes must take the fast road and give the query's index and rows; odd values
// must give the query's own answer, index or failure. Every fixture that open_fixture opens is
// checked the same way.
#include "engine/messages/message_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include <fmt/format.h>

#include "tests/support/message_stores.hpp"

namespace tarnik::messages {
namespace {

using namespace testing;
using test_support::AddressBookBuilder;
using test_support::MessagesDbBuilder;
using test_support::MessagesLayout;

// A store of random shape: people on cards or not, groups, empty chats, members missing from the
// handle table, messages shared by chats, in Recently Deleted, joined twice, joined to missing
// chats, deleted from `message` after joining, with sparse and negative row ids in random order.
struct RandomStore {
  MessagesDbBuilder db;
  AddressBookBuilder book;
  bool with_book = false;

  explicit RandomStore(unsigned seed)
      : db(std::array{MessagesLayout::Full, MessagesLayout::NoRecentlyDeleted, MessagesLayout::RequiredOnly}[seed % 3]) {
    std::mt19937 random(seed);
    auto pick = [&](auto n) { return static_cast<decltype(n)>(random() % n); };
    auto chance = [&](int percent) { return pick(100) < percent; };
    const bool recently_deleted = db.layout() == MessagesLayout::Full;
    db.exec("BEGIN");
    book.exec("BEGIN");

    std::vector<std::int64_t> handles;
    for (int i = 0, n = 1 + pick(8); i < n; ++i) {
      std::string id = chance(80) ? fmt::format("+4477009000{:02}", pick(12)) : fmt::format("p{}@example.com", pick(4));
      handles.push_back(db.add_handle({.id = id}));
      if (chance(40)) {
        with_book = true;
        book.add_person({.first = fmt::format("Given{}", pick(5)), .phones = {id}});
      }
    }
    std::vector<std::int64_t> chats;
    for (int i = 0, n = 1 + pick(10); i < n; ++i) {
      test_support::ChatRow chat{.guid = fmt::format("chat-{}", i), .chat_identifier = fmt::format("+4477009001{:02}", i),
                                 .service_name = chance(50) ? "SMS" : "iMessage"};
      if (chance(15)) chat.style = 43;
      for (int m = 0, members = pick(4); m < members; ++m) chat.members.push_back(handles[pick(handles.size())]);
      if (chance(10)) chat.members.push_back(9999);  // not in the handle table
      std::sort(chat.members.begin(), chat.members.end());
      chat.members.erase(std::unique(chat.members.begin(), chat.members.end()), chat.members.end());
      chats.push_back(db.add_chat(chat));
    }
    auto any_chat = [&] { return chance(5) ? std::int64_t{777} : chats[pick(chats.size())]; };

    const std::optional<std::int64_t> dates[] = {std::nullopt, 0, -5, 1, 700'000'000, 726'000'000'123'456'789};
    const std::optional<std::int64_t> associated[] = {std::nullopt, 0, 1000, 1999, 2000, 3999, 4000};
    const std::optional<std::int64_t> items[] = {std::nullopt, 0, 1, 3};
    std::vector<std::int64_t> rowids;
    for (int i = 0, n = pick(80); i < n; ++i) rowids.push_back(static_cast<std::int64_t>(pick(4000u)) - 200);
    std::sort(rowids.begin(), rowids.end());
    rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
    std::shuffle(rowids.begin(), rowids.end(), random);
    for (std::int64_t rowid : rowids) {
      std::int64_t m = db.add_message({.rowid = rowid, .guid = fmt::format("m{}", rowid), .handle_id = 0, .is_from_me = 0,
                                       .date = dates[pick(std::size(dates))], .item_type = items[pick(std::size(items))],
                                       .associated_message_type = associated[pick(std::size(associated))]});
      for (int j = 0, joins = pick(4); j < joins; ++j) {
        std::int64_t chat = any_chat();
        if (recently_deleted && chance(30)) {
          db.join_recently_deleted({.chat_id = chat, .message_id = m});
          if (chance(30)) db.join_chat_message({.chat_id = chat, .message_id = m});  // listed by both
        } else {
          db.join_chat_message({.chat_id = chat, .message_id = m});
          if (chance(10)) db.join_chat_message({.chat_id = chat, .message_id = m});  // twice
        }
      }
    }
    for (int i = 0, n = pick(4); i < n; ++i) db.join_chat_message({.chat_id = any_chat(), .message_id = 5000 + i});
    if (recently_deleted && chance(50)) db.join_recently_deleted({.chat_id = any_chat(), .message_id = 6000});
    if (chance(30)) db.exec("DELETE FROM message WHERE ROWID % 5 = 1");
    if (chance(50)) {
      // Keyed as a phone keeps them: read in (chat, message) order rather than as inserted.
      db.exec("CREATE INDEX cmj_key ON chat_message_join (chat_id, message_id)");
      if (recently_deleted) db.exec("CREATE INDEX crmj_key ON chat_recoverable_message_join (chat_id, message_id)");
    }
    db.exec("COMMIT");
    book.exec("COMMIT");
  }
};

TEST(MessageIndex, RandomStoresTakeTheFastRoadAndMatchTheQuery) {
  std::size_t entries = 0;
  for (unsigned seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomStore random_store(seed);
    Store store = open_fixture(random_store.db, random_store.with_book ? &random_store.book : nullptr);
    auto scanned = scan_all_chat_messages(store);
    ASSERT_TRUE(scanned) << scanned.error().text();
    ASSERT_TRUE(scanned->has_value()) << "the fast road gave way to the query";
    auto query = index_chat_messages(store, std::nullopt);
    ASSERT_TRUE(query);
    EXPECT_TRUE(**scanned == *query);
    for (const auto& [chat, list] : *query) entries += list.size();
  }
  EXPECT_GT(entries, 600u);  // the stores are not all empty
}

// Enough messages for several rounds of `message`: dense row ids, then sparse ones, joins to
// messages missing between and after them, messages in two chats and in Recently Deleted, with the
// join tables keyed or in the order the rows were added.
TEST(MessageIndex, LargeStoresOverManyRoundsMatchTheQuery) {
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    MessagesDbBuilder db;
    db.exec(R"(
      BEGIN;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)
        INSERT INTO chat (ROWID, guid, chat_identifier) SELECT i, 'c' || i, '+44770090' || (1000 + i) FROM n;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120000)
        INSERT INTO message (ROWID, guid, handle_id, is_from_me, date, associated_message_type, item_type)
        SELECT i, 'm' || i, 0, 0, CASE WHEN i % 13 = 0 THEN NULL ELSE i * 1000 END,
               CASE WHEN i % 10 = 0 THEN 2000 END, CASE WHEN i % 17 = 0 THEN 3 ELSE 0 END
        FROM n WHERE i <= 20000 OR i % 7 = 0;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120010)
        INSERT INTO chat_message_join (chat_id, message_id) SELECT i % 37 + 1, i FROM n WHERE i % 3 <> 0;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120000)
        INSERT INTO chat_message_join (chat_id, message_id) SELECT 59, i FROM n WHERE i % 29 = 0;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120000)
        INSERT INTO chat_recoverable_message_join (chat_id, message_id) SELECT i % 5 + 1, i FROM n WHERE i % 11 = 0;
      COMMIT;
    )");
    if (keyed) db.exec("CREATE INDEX cmj_key ON chat_message_join (chat_id, message_id)");
    Store store = open_fixture(db);
    auto scanned = scan_all_chat_messages(store);
    ASSERT_TRUE(scanned) << scanned.error().text();
    ASSERT_TRUE(scanned->has_value()) << "the fast road gave way to the query";
    auto query = index_chat_messages(store, std::nullopt);
    ASSERT_TRUE(query);
    EXPECT_TRUE(**scanned == *query);
    EXPECT_GT(query->at(1).size(), 1000u);
  }
}

// Values whose meaning the query settles: the answer is the query's, a failure with its text.
TEST(MessageIndex, OddValuesGetTheQuerysAnswer) {
  const struct {
    const char* name;
    const char* sql;
    std::optional<std::string> failure;  // the query's detail, when it fails
  } cases[] = {
      {"text message id", "INSERT INTO chat_message_join (chat_id, message_id) VALUES (1, 'two')", std::nullopt},
      {"real message id", "INSERT INTO chat_message_join (chat_id, message_id) VALUES (1, 2.5)", std::nullopt},
      {"NULL message id", "INSERT INTO chat_message_join (chat_id, message_id) VALUES (1, NULL)", std::nullopt},
      {"NULL chat of a missing message", "INSERT INTO chat_message_join (chat_id, message_id) VALUES (NULL, 99)",
       std::nullopt},
      {"NULL chat of a message", "INSERT INTO chat_message_join (chat_id, message_id) VALUES (NULL, 2)", "column 0 is NULL"},
      {"text chat in Recently Deleted",
       "INSERT INTO chat_recoverable_message_join (chat_id, message_id) VALUES ('one', 2)", "column 0 is not an integer"},
      {"text date of a joined message", "UPDATE message SET date = 'soon' WHERE ROWID = 2", "column 3 is not an integer"},
      {"real date of a message no chat lists", "UPDATE message SET date = 1.5 WHERE ROWID = 3", std::nullopt},
      {"text reaction type", "UPDATE message SET associated_message_type = 'x' WHERE ROWID = 1",
       "column 4 is not an integer"},
      {"blob item type", "UPDATE message SET item_type = x'00' WHERE ROWID = 2", "column 5 is not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessagesDbBuilder db;
    std::int64_t chat = db.add_chat({.guid = "c"});
    db.add_message({.in_chat = chat, .date = 10});
    db.add_message({.in_chat = chat, .date = 20});
    db.add_message({.date = 30});
    db.exec(c.sql);
    Store store = open_fixture(db);  // checks the list's index against the query
    auto index = index_all_chat_messages(store);
    if (c.failure) {
      ASSERT_FALSE(index);
      EXPECT_EQ(index.error().detail(), *c.failure);
    } else {
      ASSERT_TRUE(index) << index.error().text();
      EXPECT_EQ(index->at(chat).size(), 2u);
    }
  }
}

}  // namespace
}  // namespace tarnik::messages
