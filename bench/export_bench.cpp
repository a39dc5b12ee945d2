// Exports a generated conversation of 20,000 messages in mixed scripts into a folder: the text
// transcript, the PDF and the manifest. Prints the time, the PDF's size and page count (read back
// from its page tree by the caller's pdfinfo) and the process's peak memory. Leaves the files in the
// folder named on the command line, for bench/run-export-bench to compare with a browser.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "bench/mixed_conversation.hpp"
#include "engine/core/sqlite_memory.hpp"
#include "engine/transcript/export.hpp"

int main(int argc, char** argv) {
  using namespace tarnik;
  if (argc != 2) {
    std::fprintf(stderr, "usage: export_bench FOLDER\n");
    return 2;
  }
  core::install_sqlite_memory();
  const messages::Store store = bench::mixed_conversation_store(20000);
  const messages::ExportOptions options = bench::export_options();
  auto start = std::chrono::steady_clock::now();
  auto outcome = transcript::export_conversation_files(store, {{1}}, options, argv[1]);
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
