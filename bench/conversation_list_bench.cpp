// Lists the conversations of a generated store: 1,000,000 messages (or the count given as the first
// argument) in 5,000 chats (4,500 person chats over 3,500 handles, 500 groups) and an address book
// of 3,000 cards, with the join tables keyed by (chat, message) and (chat, handle) as a phone keeps
// them. Reports the time of the list's message index and of the whole listing, and the peak resident
// memory while listing (the kernel's high-water mark, reset just before).
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/peak_memory.hpp"
#include "engine/core/sqlite_memory.hpp"
#include "engine/messages/conversations.hpp"
#include "engine/messages/message_index.hpp"
#include "tests/support/address_book.hpp"
#include "tests/support/messages_db.hpp"

namespace {

using tarnik::bench::reset_peak;
using tarnik::bench::status_mb;

// Wall and CPU seconds since `start`: the CPU time is the steadier figure on a busy machine.
struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  std::clock_t cpu = std::clock();
  double wall_seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(); }
  double cpu_seconds() const { return double(std::clock() - cpu) / CLOCKS_PER_SEC; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnik;
  const long messages = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1'000'000;
  if (messages < 1) return 2;
  core::install_sqlite_memory();
  test_support::MessagesDbBuilder db;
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
  book.exec(R"(
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
      INSERT INTO ABPerson (ROWID, First, Last) SELECT i, printf('Given%d', i), printf('Family%d', i) FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
      INSERT INTO ABMultiValue (record_id, property, value) SELECT i, 3, printf('07700 9%05d', i) FROM n;
    COMMIT;
  )");

  messages::StoreSources sources;
  sources.sms_db_bytes = db.bytes();
  if (const char* dump = std::getenv("TARNIK_BENCH_DUMP")) test_support::write_file(dump, sources.sms_db_bytes);
  sources.address_book_bytes = book.bytes();
  std::printf("store of %zu bytes\n", sources.sms_db_bytes.size());
  auto store = messages::open_store(std::move(sources), 44);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().text().c_str());
    return 1;
  }
  const double resident = status_mb("VmRSS");
  reset_peak();
  {
    Clock clock;
    auto index = messages::index_all_chat_messages(*store);
    std::printf("of which the message index: %.3f s (%.3f s CPU)\n", clock.wall_seconds(), clock.cpu_seconds());
  }
  for (int round = 0; round < 3; ++round) {
    Clock clock;
    auto rows = messages::list_conversation_rows(*store);
    if (!rows) return 1;
    std::printf("list_conversation_rows: %zu rows in %.3f s (%.3f s CPU)\n", rows->size(), clock.wall_seconds(),
                clock.cpu_seconds());
  }
  std::printf("peak memory while listing %.0f MB (%.0f MB resident before)\n", status_mb("VmHWM"), resident);
  return 0;
}
