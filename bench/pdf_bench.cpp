// Renders the PDF transcript of a generated conversation of 20,000 messages in mixed scripts, with
// replies and reactions. Reports the time, the pages, the time per page, the file size and the
// process's peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "bench/mixed_conversation.hpp"
#include "engine/core/encoding.hpp"
#include "engine/core/hash.hpp"
#include "engine/core/sqlite_memory.hpp"
#include "engine/transcript/pdf/document.hpp"

int main() {
  using namespace tarnik;
  core::install_sqlite_memory();
  const messages::Store store = bench::mixed_conversation_store(20000);
  messages::ExportOptions options;
  options.time_zone = "Europe/London";
  options.tool = "Tarnik Import 0.1.0";
  auto transcript = transcript::render_transcript_text(store, {{1}}, options);
  if (!transcript) return 1;
  const transcript::OutputFile text_file{"Sam.txt", transcript->text.size(), std::string(64, '0')};
  // A fixed time, so that the same conversation makes the same bytes on every run.
  const messages::UtcTime made_at{std::chrono::sys_seconds{std::chrono::seconds{1767225600}}};
  if (!transcript::load_pdf_fonts()) return 1;

  const std::size_t pages =
      transcript::paginate_pdf(
          transcript::lay_out_pdf_transcript(*transcript::load_pdf_fonts(), *transcript, options, store, text_file, made_at)
              .lines)
          .size();
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto pdf = transcript::render_pdf(*transcript, options, store, text_file, made_at);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!pdf) {
      std::fprintf(stderr, "%s\n", pdf.error().text().c_str());
      return 1;
    }
    std::printf("render_pdf: %zu messages, %zu pages in %.3f s (%.2f ms per page), %zu bytes, sha256 %s\n",
                transcript->conversation.messages.size(), pages, seconds, seconds * 1000 / static_cast<double>(pages),
                pdf->size(), core::sha256_hex(core::as_bytes(*pdf)).value_or("?").c_str());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory %.0f MB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
