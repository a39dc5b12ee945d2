// Input: up to four sections (sections.hpp): sms.db, its -wal, the address book and its -wal. The
// whole road of an export runs over them: the store opened, the conversation list, every
// conversation loaded, and the text transcript and the PDF of the first (laid out, paginated and drawn).
#include <cstdlib>
#include <vector>

#include "engine/core/sqlite_memory.hpp"
#include "engine/messages/conversations.hpp"
#include "engine/messages/loader.hpp"
#include "engine/messages/store.hpp"
#include "engine/transcript/pdf/document.hpp"
#include "engine/transcript/transcript.hpp"
#include "fuzz/sections.hpp"

namespace {

using namespace tarnik;
using fuzz::Section;

constexpr std::size_t kSections = 4;
// Inputs past this are left alone: a unit stays quick enough for a short run.
constexpr std::size_t kMaxInput = 512 * 1024;
// Conversations loaded from one input.
constexpr std::size_t kMaxConversations = 16;

// The PDF's pages are drawn onto pages that keep nothing: the writer's own library is not in the
// fuzz build.
class NullPage : public transcript::PdfPage {
 public:
  Expected<void, messages::MessagesError> show_glyphs(const transcript::PdfGlyphRun& run) override {
    for (const transcript::PdfGlyph& g : run.glyphs)
      if (g.text_begin >= g.text_end || g.text_end > run.text.size()) std::abort();
    return {};
  }
  Expected<void, messages::MessagesError> fill_rect(float, float, float, float, transcript::Rgb) override { return {}; }
};

void run(const std::vector<Section>& sections) {
  if (sections.empty()) return;
  messages::StoreSources sources;
  sources.sms_db_bytes = sections[0];
  if (sections.size() > 1) sources.sms_db_wal_bytes = sections[1];
  if (sections.size() > 2) sources.address_book_bytes = sections[2];
  if (sections.size() > 3) sources.address_book_wal_bytes = sections[3];
  auto store = messages::open_store(std::move(sources), 44);
  if (!store) return;
  auto rows = messages::list_conversation_rows(*store);
  if (!rows) return;

  messages::ExportOptions options;
  options.time_zone = "Europe/London";
  options.your_name = "Alex";
  options.tool = "Tarnik Import fuzz";
  options.model = "iPhone";
  for (std::size_t i = 0; i < rows->size() && i < kMaxConversations; ++i) {
    const auto& row = (*rows)[i];
    if (row.chat_rowids.empty()) std::abort();
    (void)messages::load_conversation(*store, {row.chat_rowids}, options);
  }

  const messages::ExportSelection first{rows->empty() ? std::vector<std::int64_t>{} : rows->front().chat_rowids};
  if (first.chat_rowids.empty()) return;
  auto transcript = transcript::render_transcript_text(*store, first, options);
  if (!transcript) return;
  const transcript::OutputFile text_file{"Conversation.txt", transcript->text.size(), std::string(64, '0')};
  const messages::UtcTime made_at{std::chrono::sys_seconds{std::chrono::seconds{1700000000}}, 0};
  const auto& fonts = transcript::load_pdf_fonts();
  if (!fonts) std::abort();
  const auto layout = transcript::lay_out_pdf_transcript(*fonts, *transcript, options, *store, text_file, made_at);
  const auto pages = transcript::paginate_pdf(layout.lines);
  NullPage page;
  for (std::size_t i = 0; i < pages.size(); ++i)
    if (!transcript::draw_pdf_page(page, *fonts, layout.lines, pages[i], i + 1, pages.size(),
                                   transcript->conversation.row.title))
      std::abort();
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  return tarnik::fuzz::mutate_sections(data, size, max_size, seed, kSections, 0);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    core::install_sqlite_memory();
    return true;
  }();
  (void)ready;
  if (size > kMaxInput) return 0;
  run(fuzz::split_sections(data, size, kSections));
  return 0;
}
