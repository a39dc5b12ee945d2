// Renders the PDF transcript of a generated conversation of 20,000 messages in mixed scripts, with
// replies and reactions. Reports the time, the pages, the time per page, the file size and the
// process's peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "engine/core/sqlite_memory.hpp"
#include "engine/messages/pdf_document.hpp"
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
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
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
  if (!store) return 1;
  messages::ExportOptions options;
  options.time_zone = "Europe/London";
  options.tool = "Tarnik Import 0.1.0";
  auto transcript = messages::render_transcript_text(*store, {{1}}, options);
  if (!transcript) return 1;
  const messages::OutputFile text_file{"Sam.txt", transcript->text.size(), std::string(64, '0')};
  const messages::UtcTime made_at{std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())};
  if (!messages::load_pdf_fonts()) return 1;

  const std::size_t pages =
      messages::paginate_pdf(
          messages::lay_out_pdf_transcript(*messages::load_pdf_fonts(), *transcript, options, *store, text_file, made_at)
              .lines)
          .size();
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto pdf = messages::render_pdf(*transcript, options, *store, text_file, made_at);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!pdf) {
      std::fprintf(stderr, "%s\n", pdf.error().text().c_str());
      return 1;
    }
    std::printf("render_pdf: %zu messages, %zu pages in %.3f s (%.2f ms per page), %zu bytes\n",
                transcript->conversation.messages.size(), pages, seconds, seconds * 1000 / static_cast<double>(pages),
                pdf->size());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory %.0f MB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
