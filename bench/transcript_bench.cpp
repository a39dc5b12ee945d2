// Renders the text transcript of a generated conversation of 100,000 messages in mixed scripts, a
// few with dates in the text, replies and reactions. Reports the time, the output size and the
// process's peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "bench/mixed_conversation.hpp"
#include "engine/core/sqlite_memory.hpp"
#include "engine/transcript/transcript.hpp"

int main() {
  using namespace tarnik;
  core::install_sqlite_memory();
  const messages::Store store = bench::mixed_conversation_store(100000);
  messages::ExportOptions options;
  options.time_zone = "Europe/London";
  options.their_name = "Sam";
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto transcript = transcript::render_transcript_text(store, {{1}}, options);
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
