// The conversation the transcript, PDF and export benchmarks share: one person chat of `count`
// messages cycling through Latin, Arabic, Chinese, Hebrew, Devanagari and emoji texts, a few with
// dates that need escaping, a reaction every 50 messages and a reply every 30.
#pragma once

#include <cstdint>
#include <string>

#include "engine/messages/store.hpp"
#include "tests/support/messages_db.hpp"

namespace tarnik::bench {

inline messages::Store mixed_conversation_store(int count) {
  test_support::MessagesDbBuilder db;
  db.exec(R"(
    BEGIN;
    INSERT INTO handle (ROWID, id, service) VALUES (1, '+447700900123', 'iMessage');
    INSERT INTO chat (ROWID, guid, chat_identifier, style) VALUES (1, 'chat', '+447700900123', 45);
    INSERT INTO chat_handle_join VALUES (1, 1);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < )" + std::to_string(count) + R"()
      INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, date, is_read, service, associated_message_guid,
                           associated_message_type, thread_originator_guid)
      SELECT i, printf('m-%d', i),
             CASE i % 7 WHEN 0 THEN 'See you on 12 Jan 2024 at the café ☕'
                        WHEN 1 THEN 'مرحبا، كيف حالك اليوم؟'
                        WHEN 2 THEN '今天晚上一起吃饭吗？' || char(10) || 'second line'
                        WHEN 3 THEN 'שלום! 5 Jan 2024 at 10:15 to Sam'
                        WHEN 4 THEN '[bracketed] नमस्ते दोस्त'
                        WHEN 5 THEN 'ok 👍🏽'
                        ELSE 'A longer message about nothing in particular, just to take up some room on the line, '
                             || 'and then some more words so that it wraps onto a second line of the page.' END,
             1, i % 2, 700000000000000000 + i * 1000000000, 1, 'iMessage',
             CASE WHEN i % 50 = 0 THEN printf('p:0/m-%d', i - 1) END,
             CASE WHEN i % 50 = 0 THEN 2001 ELSE 0 END,
             CASE WHEN i % 30 = 0 THEN printf('m-%d', i - 5) END FROM n;
    INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT 1, ROWID, date FROM message;
    COMMIT;
  )");
  messages::StoreSources sources;
  sources.sms_db_bytes = db.bytes();
  auto store = messages::open_store(std::move(sources), 44);
  return store ? std::move(*store) : messages::Store{};
}

}  // namespace tarnik::bench
