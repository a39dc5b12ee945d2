// Renders the text transcript of a generated conversation of 100,000 messages in mixed scripts, a
// few with dates in the text, replies and reactions. Reports the time, the output size and the
// process's peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "engine/core/sqlite_memory.hpp"
#include "engine/messages/transcript.hpp"
#include "tests/support/messages_db.hpp"

int main() {
  using namespace tarnik;
  core::install_sqlite_memory();
  test_support::MessagesDbBuilder db;
  db.exec(R"(
    BEGIN;
    INSERT INTO handle (ROWID, id, service) VALUES (1, '+447700900123', 'iMessage');
    INSERT INTO chat (ROWID, guid, chat_identifier, style) VALUES (1, 'chat', '+447700900123', 45);
    INSERT INTO chat_handle_join VALUES (1, 1);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
      INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, date, is_read, associated_message_guid,
                           associated_message_type, thread_originator_guid)
      SELECT i, printf('m-%d', i),
             CASE i % 7 WHEN 0 THEN 'See you on 12 Jan 2024 at the café ☕'
                        WHEN 1 THEN 'مرحبا، كيف حالك اليوم؟'
                        WHEN 2 THEN '今天晚上一起吃饭吗？' || char(10) || 'second line'
                        WHEN 3 THEN 'שלום! 5 Jan 2024 at 10:15 to Sam'
                        WHEN 4 THEN '[bracketed] नमस्ते दोस्त'
                        WHEN 5 THEN 'ok 👍🏽'
                        ELSE 'A longer message about nothing in particular, just to take up some room on the line.' END,
             1, i % 2, 700000000000000000 + i * 1000000000, 1,
             CASE WHEN i % 50 = 0 THEN printf('p:0/m-%d', i - 1) END,
             CASE WHEN i % 50 = 0 THEN 2001 ELSE 0 END,
             CASE WHEN i % 30 = 0 THEN printf('m-%d', i - 5) END FROM n;
    INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT 1, ROWID, date FROM message;
    COMMIT;
  )");
  messages::StoreSources sources;
  sources.sms_db_bytes = db.bytes();
  auto store = messages::open_store(std::move(sources), 44);
  if (!store) return 1;
  messages::ExportOptions options;
  options.time_zone = "Europe/London";
  options.their_name = "Sam";
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto transcript = messages::render_transcript_text(*store, {{1}}, options);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!transcript) {
      std::fprintf(stderr, "%s\n", transcript.error().text().c_str());
      return 1;
    }
    std::printf("render_transcript_text: %zu messages in %.3f s (%.0f messages/s), %zu bytes of text\n",
                transcript->conversation.messages.size(), seconds, transcript->conversation.messages.size() / seconds,
                transcript->text.size());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory %.0f MB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
