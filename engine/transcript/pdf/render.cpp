// The PDF transcript written out: the laid-out document drawn page by page into the writer.
#include <malloc.h>

#include <fmt/format.h>

#include "engine/transcript/engine_name.hpp"
#include "engine/transcript/pdf/document.hpp"
#include "engine/transcript/pdf/writer.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

constexpr std::string_view kLanguage = "en-GB";

}  // namespace

tarnik::Expected<std::string, MessagesError> render_pdf_with_fonts(const PdfFontsResult& fonts,
                                                                   const Transcript& transcript,
                                                                   const ExportOptions& options, const Store& store,
                                                                   const OutputFile& text_file,
                                                                   const UtcTime& made_at) {
  if (!fonts) return tarnik::unexpected(fonts.error());
  if (transcript.zone == nullptr)
    return tarnik::unexpected(MessagesError::pdf_failed("the transcript has no time zone"));
  const std::shared_ptr<const PdfFonts>& set = *fonts;

  // The lines keep only the room they fill while the pages are drawn.
  PdfLayout layout = lay_out_pdf_transcript(set, transcript, options, store, text_file, made_at);
  if (export_stopped(options)) return tarnik::unexpected(MessagesError::stopped());
  layout.lines.shrink_to_fit();
  PdfPages pages = paginate_pdf(layout.lines);

  // A drawn page's lines are let go at once, so the laid-out lines shrink as the pages grow; what is
  // left of them goes before the file is written.
  const std::string& title = transcript.conversation.row.title;
  PdfWriter writer(set);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (export_stopped(options, StopLook::PdfPages)) return tarnik::unexpected(MessagesError::stopped());
    PdfPage* page = TRY(writer.add_page(kPdfPageWidth, kPdfPageHeight));
    TRY_VOID(draw_pdf_page(*page, set, layout.lines, pages[i], i + 1, pages.size(), title));
    for (const PdfLinePlacement& placed : pages[i]) std::vector<PdfPiece>().swap(layout.lines[placed.line].pieces);
  }
  PdfPages().swap(pages);
  std::vector<PdfLine>().swap(layout.lines);
  return writer.finish({fmt::format("Tarnik Import \u00B7 {}", title), options.tool, std::string(kEngineName),
                        std::string(kLanguage), made_at},
                       options.stop.get());
}

tarnik::Expected<std::string, MessagesError> render_pdf(const Transcript& transcript, const ExportOptions& options,
                                                        const Store& store, const OutputFile& text_file,
                                                        const UtcTime& made_at) {
  auto pdf = render_pdf_with_fonts(load_pdf_fonts(), transcript, options, store, text_file, made_at);
  // The laid-out lines and the writer's objects, freed, are still held by the allocator in the middle
  // of the heap, where the manifest, allocated whole after this, cannot use them: hand them back.
  ::malloc_trim(0);
  return pdf;
}

}  // namespace tarnik::transcript
