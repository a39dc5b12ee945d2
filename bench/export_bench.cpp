// Exports a generated conversation of 20,000 messages in mixed scripts into a folder: the text
// transcript, the PDF and the manifest. Prints the time, the PDF's size and page count (read back
// from its page tree by the caller's pdfinfo) and the process's peak memory. Leaves the files in the
// folder named on the command line, for bench/run-export-bench to compare with a browser.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "engine/core/sqlite_memory.hpp"
#include "engine/messages/export.hpp"
#include "tests/support/messages_db.hpp"

int main(int argc, char** argv) {
  using namespace tarnik;
  if (argc != 2) {
    std::fprintf(stderr, "usage: export_bench FOLDER\n");
    return 2;
  }
  core::install_sqlite_memory();
  test_support::MessagesDbBuilder db;
  db.exec(R"(
    BEGIN;
    INSERT INTO handle (ROWID, id, service) VALUES (1, '+447700900123', 'iMessage');
    INSERT INTO chat (ROWID, guid, chat_identifier, style) VALUES (1, 'chat', '+447700900123', 45);
    INSERT INTO chat_handle_join VALUES (1, 1);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
      INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, date, is_read)
      SELECT i, printf('m-%d', i),
             CASE i % 7 WHEN 0 THEN 'See you on 12 Jan 2024 at the café ☕'
                        WHEN 1 THEN 'مرحبا، كيف حالك اليوم؟ 123'
                        WHEN 2 THEN '今天晚上一起吃饭吗？' || char(10) || 'second line'
                        WHEN 3 THEN 'שלום! מה שלומך היום?'
                        WHEN 4 THEN 'नमस्ते दोस्त, कैसे हो?'
                        WHEN 5 THEN 'ok 👍🏽 ❤️'
                        ELSE 'A longer message about nothing in particular, just to take up some room on the line and wrap it.' END,
             1, i % 2, 700000000000000000 + i * 60000000000, 1 FROM n;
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
  options.your_name = "Alex";
  options.tool = "Tarnik Import bench";
  options.model = "iPhone";
  auto start = std::chrono::steady_clock::now();
  auto outcome = messages::export_conversation_files(*store, {{1}}, options, argv[1]);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().text().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("export of %llu messages: %.3f s; text %llu bytes, PDF %llu bytes; peak memory %.0f MB\n%s\n",
              static_cast<unsigned long long>(outcome->message_count), seconds,
              static_cast<unsigned long long>(outcome->text_file.bytes),
              static_cast<unsigned long long>(outcome->pdf_file.bytes), usage.ru_maxrss / 1024.0,
              outcome->pdf_path.c_str());
  std::printf("%s\n", outcome->text_path.c_str());
  return 0;
}
