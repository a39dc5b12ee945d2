// Renders the text transcript of the generated mixed conversation of 100,000 messages
// (bench/mixed_conversation.hpp). Reports the time, the output size and the process's peak memory,
// and, as the anchor from the same run, the time SQLite alone takes to step through the same rows
// with every message column read.
#include <sys/resource.h>

#include <chrono>
#include <algorithm>
#include <cstdio>

#include <sqlite3.h>

#include "bench/mixed_conversation.hpp"
#include "engine/core/encoding.hpp"
#include "engine/core/hash.hpp"
#include "engine/core/sqlite_memory.hpp"
#include "engine/messages/loader.hpp"
#include "engine/transcript/transcript.hpp"

int main() {
  using namespace tarnik;
  core::install_sqlite_memory();
  const messages::Store store = bench::mixed_conversation_store(100000);
  messages::ExportOptions options;
  options.time_zone = "Europe/London";
  options.their_name = "Sam";
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto transcript = transcript::render_transcript_text(store, {{1}}, options);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, seconds);
    if (!transcript) {
      std::fprintf(stderr, "%s\n", transcript.error().text().c_str());
      return 1;
    }
    std::printf("render_transcript_text: %zu messages in %.3f s (%.0f messages/s), %zu bytes of text, sha256 %s\n",
                transcript->conversation.messages.size(), seconds, transcript->conversation.messages.size() / seconds,
                transcript->text.size(), core::sha256_hex(core::as_bytes(transcript->text)).value_or("?").c_str());
  }
  // Of that, loading the messages (what the PDF and the manifest share with the text).
  double loading = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto loaded = messages::load_conversation(store, {{1}}, options);
    loading = std::min(loading, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!loaded) return 1;
  }
  std::printf("of which load_conversation: %.3f s (best of 3)\n", loading);
  // The anchor: the chat's rows read raw, every column of each touched, in the transcript's order.
  double anchor = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(store.image.connection(),
                       "SELECT m.* FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID "
                       "WHERE j.chat_id = 1 ORDER BY m.date, m.ROWID",
                       -1, &statement, nullptr);
    std::size_t bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW)
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        sqlite3_column_blob(statement, column);
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
      }
    sqlite3_finalize(statement);
    anchor = std::min(anchor, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (bytes == 0) return 1;
  }
  std::printf("anchor, the same rows read with SQLite alone: %.3f s; ratio %.2f (best of 3 each)\n", anchor,
              best / anchor);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory %.0f MB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
