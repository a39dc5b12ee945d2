// The generated phone of the listing benchmarks: `messages` messages (1,000,000 in the benchmarks)
// in 5,000 chats (4,500 person chats over 3,500 handles, 500 groups) and an address book of 3,000
// cards, with the join tables keyed by (chat, message) and (chat, handle) as a phone keeps them.
#pragma once

#include <fmt/format.h>

#include "engine/messages/store.hpp"
#include "tests/support/address_book.hpp"
#include "tests/support/messages_db.hpp"

namespace tarnik::bench {

// Fills two databases by recursive SQL and returns their bytes as the sources of a store. Values
// come from row numbers alone, without randomness, so the same count gives the same rows on every
// run. The databases share no key: a chat's person is found in the address book only through the
// phone number.
inline messages::StoreSources conversation_list_sources(long messages) {
  test_support::MessagesDbBuilder db;
  // `{0}` is the message count; below 1 it still makes one message, as the recursion starts with
  // row 1. The multiplier shares no factor with 5000, so any 5,000 consecutive messages reach
  // every chat once: message 1 goes to chat 762, message 2 to 1523. Person chats from 3501 reuse
  // handles from 1. A group's three handles differ, as the unique index needs: chat 4501 gets 8,
  // 21 and 34.
  db.exec(fmt::format(R"(
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3500)
      INSERT INTO handle (ROWID, id, service) SELECT i, printf('+4477009%05d', i), 'iMessage' FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
      INSERT INTO chat (ROWID, guid, chat_identifier, service_name, style, display_name)
      SELECT i, printf('chat-%d', i), printf('+4477009%05d', (i - 1) % 3500 + 1),
             CASE WHEN i % 3 = 0 THEN 'SMS' ELSE 'iMessage' END,
             CASE WHEN i > 4500 THEN 43 ELSE 45 END, CASE WHEN i % 1000 = 0 THEN 'Team' END FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4500)
      INSERT INTO chat_handle_join SELECT i, (i - 1) % 3500 + 1 FROM n;
    WITH RECURSIVE n(i) AS (SELECT 4501 UNION ALL SELECT i + 1 FROM n WHERE i < 5000), m(k) AS (VALUES (0), (1), (2))
      INSERT INTO chat_handle_join SELECT i, (i * 7 + k * 13) % 3500 + 1 FROM n, m;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
      INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, date, associated_message_type, item_type)
      SELECT i, printf('m-%d', i), 'hello there', 0, i % 2, 700000000000000000 + i * 1000000000,
             CASE WHEN i % 10 = 0 THEN 2000 ELSE 0 END, 0 FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
      INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT (i * 2654435761) % 5000 + 1, i, 0 FROM n;
    CREATE UNIQUE INDEX chat_message_join_key ON chat_message_join (chat_id, message_id);
    CREATE UNIQUE INDEX chat_handle_join_key ON chat_handle_join (chat_id, handle_id);
    COMMIT;
  )", messages));
  test_support::AddressBookBuilder book;
  // Card 1 holds 07700 900001 where handle 1 is +447700900001, so matching them means reconciling
  // national and international forms. Handles 3001 to 3500 have no card.
  book.exec(R"(
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
      INSERT INTO ABPerson (ROWID, First, Last) SELECT i, printf('Given%d', i), printf('Family%d', i) FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
      INSERT INTO ABMultiValue (record_id, property, value) SELECT i, 3, printf('07700 9%05d', i) FROM n;
    COMMIT;
  )");

  // Both byte images are taken after their COMMIT, so they hold the finished rows.
  messages::StoreSources sources;
  sources.sms_db_bytes = db.bytes();
  sources.address_book_bytes = book.bytes();
  return sources;
}

}  // namespace tarnik::bench
