// The memory and time of one export's three outputs over a generated conversation, made with a
// fixed moment so the outputs are the same on every run; prints each output's SHA-256, so a change
// to how they are made can be checked to leave them byte for byte as they were.
//
//   export_memory_bench mixed [COUNT]    the benches' mixed conversation (20,000 messages)
//   export_memory_bench long [MB]        one message of MB megabytes of text (50) among a few, one
//                                        paragraph of words in mixed scripts
//   export_memory_bench long-lines [MB]  the same in lines of up to 80 characters
//   export_memory_bench many [COUNT]     COUNT ordinary messages (1,000,000), the text transcript only
//   export_memory_bench group [MEMBERS]  a group chat of MEMBERS members (50,000) and a few messages
//
// Peak memory is the kernel's high-water mark from just before the work (the store already open)
// less the resident memory then, so the figure is what the export itself holds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/mixed_conversation.hpp"
#include "bench/peak_memory.hpp"
#include "engine/core/hash.hpp"
#include "engine/core/sqlite_memory.hpp"
#include "engine/messages/conversations.hpp"
#include "engine/transcript/manifest.hpp"
#include "engine/transcript/pdf/document.hpp"
#include "engine/transcript/transcript.hpp"
#include "tests/support/messages_db.hpp"

namespace {

using namespace tarnik;

using bench::reset_peak;
using bench::status_mb;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string sha256_of(std::string_view bytes) {
  return core::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).value();
}

messages::Store open(test_support::MessagesDbBuilder& db) {
  messages::StoreSources sources;
  sources.sms_db_bytes = db.bytes();
  auto store = messages::open_store(std::move(sources), 44);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().text().c_str());
    std::exit(1);
  }
  return std::move(*store);
}

messages::Store long_message_store(long megabytes, bool lines) {
  test_support::MessagesDbBuilder db;
  // Sentences in mixed scripts, repeated: lines of up to 80 characters (a blank line now and then),
  // or one paragraph.
  db.exec(fmt::format(R"(
    BEGIN;
    INSERT INTO handle (ROWID, id, service) VALUES (1, '+447700900123', 'iMessage');
    INSERT INTO chat (ROWID, guid, chat_identifier, style) VALUES (1, 'chat', '+447700900123', 45);
    INSERT INTO chat_handle_join VALUES (1, 1);
    CREATE TEMP TABLE paragraph AS WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
      SELECT group_concat(
        CASE i % 9 WHEN 0 THEN 'Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod.'
                   WHEN 1 THEN 'مرحبا، كيف حالك اليوم؟ سأراك غدا في المقهى.'
                   WHEN 2 THEN '今天晚上一起吃饭吗？我们七点在老地方见。'
                   WHEN 3 THEN 'שלום! 5 Jan 2024 at 10:15 to Sam and then home.'
                   WHEN 4 THEN 'नमस्ते दोस्त, आज का दिन कैसा रहा?'
                   WHEN 5 THEN 'ok 👍🏽 see you soon 😀'
                   WHEN 6 THEN ''
                   ELSE 'https://example.com/a/very/long/path/without/spaces/to/break/it/somewhere/else' END,
        {2}) || {2} AS t FROM n;
    INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, date, is_read, service)
      SELECT 2, 'long', substr(replace(hex(zeroblob({0})), '00', t), 1, {1}), 1, 0, 700000001000000000, 1, 'iMessage'
      FROM paragraph;
    INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, date, is_read, service)
      VALUES (1, 'before', 'Before the long one', 1, 1, 700000000000000000, 1, 'iMessage'),
             (3, 'after', 'After it', 1, 1, 700000002000000000, 1, 'iMessage');
    INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT 1, ROWID, date FROM message;
    COMMIT;
  )", megabytes * 1000 * 1000 / 40000 + 1, megabytes * 1000 * 1000, lines ? "char(10)" : "' '"));
  return open(db);
}

messages::Store many_messages_store(long count) {
  test_support::MessagesDbBuilder db;
  db.add_ordinary_messages(count);
  return open(db);
}

messages::Store group_store(long members) {
  test_support::MessagesDbBuilder db;
  db.exec(fmt::format(R"(
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
      INSERT INTO handle (ROWID, id, service) SELECT i, printf('+4477009%05d', i), 'iMessage' FROM n;
    INSERT INTO chat (ROWID, guid, chat_identifier, style, display_name) VALUES (1, 'group', 'chat1', 43, NULL);
    INSERT INTO chat_handle_join SELECT 1, ROWID FROM handle;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
      INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, date, is_read, service)
      SELECT i, printf('m-%d', i), printf('Message %d to the group', i), (i * 7919) % {0} + 1, 0,
             700000000000000000 + i * 1000000000, 1, 'iMessage' FROM n;
    INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT 1, ROWID, date FROM message;
    COMMIT;
  )", members));
  return open(db);
}

// The three outputs with a fixed moment; prints their sizes, fingerprints, time and peak memory.
int export_three(const messages::Store& store, bool text_only) {
  const auto options = bench::export_options();
  const messages::UtcTime made_at{std::chrono::sys_seconds{std::chrono::seconds{1750000000}}, 0};
  const double before = status_mb("VmRSS");
  reset_peak();
  auto start = std::chrono::steady_clock::now();
  auto transcript = transcript::render_transcript_text(store, {{1}}, options);
  if (!transcript) {
    std::fprintf(stderr, "%s\n", transcript.error().text().c_str());
    return 1;
  }
  const double text_seconds = seconds_since(start);
  const std::string text_sha = sha256_of(transcript->text);
  std::printf("text: %zu bytes, %zu messages, sha256 %s, %.2f s\n", transcript->text.size(),
              transcript->conversation.messages.size(), text_sha.c_str(), text_seconds);
  if (!text_only) {
    const transcript::OutputFile text_file{"Sam.txt", transcript->text.size(), text_sha};
    auto pdf = transcript::render_pdf(*transcript, options, store, text_file, made_at);
    if (!pdf) {
      std::fprintf(stderr, "%s\n", pdf.error().text().c_str());
      return 1;
    }
    const transcript::OutputFile pdf_file{"Sam transcript.pdf", pdf->size(), sha256_of(*pdf)};
    std::printf("pdf: %zu bytes, sha256 %s, %.2f s\n", pdf->size(), pdf_file.sha256.c_str(), seconds_since(start));
    auto manifest = transcript::build_manifest(*transcript, store, options, made_at, text_file, pdf_file);
    if (!manifest) {
      std::fprintf(stderr, "%s\n", manifest.error().text().c_str());
      return 1;
    }
    std::printf("manifest: %zu bytes, sha256 %s\n", manifest->size(), sha256_of(*manifest).c_str());
  }
  const double peak = status_mb("VmHWM") - before;
  std::printf("total %.2f s; peak memory over the open store %.0f MB (%.2f times the text)\n", seconds_since(start),
              peak, peak * 1024 * 1024 / static_cast<double>(transcript->text.size()));
  return 0;
}

int group_rows(const messages::Store& store) {
  auto start = std::chrono::steady_clock::now();
  auto rows = messages::list_conversation_rows(store);
  if (!rows) return 1;
  std::printf("conversation list: %zu rows, %zu participants, %.2f s\n", rows->size(),
              rows->empty() ? std::size_t{0} : rows->front().participants.size(), seconds_since(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  core::install_sqlite_memory();
  const std::string mode = argc > 1 ? argv[1] : "mixed";
  auto number = [&](long fallback) { return argc > 2 ? std::strtol(argv[2], nullptr, 10) : fallback; };
  if (mode == "mixed") return export_three(bench::mixed_conversation_store(static_cast<int>(number(20000))), false);
  if (mode == "long") return export_three(long_message_store(number(50), false), false);
  if (mode == "long-lines") return export_three(long_message_store(number(50), true), false);
  if (mode == "many") return export_three(many_messages_store(number(1'000'000)), true);
  if (mode == "group") {
    const messages::Store store = group_store(number(50000));
    if (int failed = group_rows(store)) return failed;
    return export_three(store, false);
  }
  std::fprintf(stderr, "usage: export_memory_bench mixed|long|long-lines|many|group [NUMBER]\n");
  return 2;
}
