// The PDF transcript: an A4 document whose first page says what was read, from where, when, and how
// the transcript files can be checked, followed by every message of the text transcript with its
// sender, time, service and status, its text exactly as sent (the text transcript's backslash
// escapes undone) and its bracketed annotations. Every page carries the product's name and the
// conversation's title above a rule at the top and "Page N of M" at the foot.
//
// The whole document is laid out before the first page is drawn; pagination only moves whole lines
// (a line that must stay with the next one moves with it) and never drops or splits one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/messages/errors.hpp"
#include "engine/messages/export_options.hpp"
#include "engine/messages/store.hpp"
#include "engine/transcript/manifest.hpp"
#include "engine/transcript/pdf/fonts.hpp"
#include "engine/transcript/pdf/layout.hpp"
#include "engine/transcript/transcript.hpp"

namespace tarnik::transcript {

// A4, in points.
inline constexpr float kPdfPageWidth = 595.28f;
inline constexpr float kPdfPageHeight = 841.89f;
// The content of a page starts this far from the top edge and is at most kPdfContentHeight tall.
inline constexpr float kPdfContentTop = 64;
inline constexpr float kPdfContentHeight = 721.89f;

// One line on a page: its y from the top of the content area, and its index in the document's lines.
struct PdfLinePlacement {
  float y = 0;
  std::size_t line = 0;
  bool operator==(const PdfLinePlacement&) const = default;
};
using PdfPages = std::vector<std::vector<PdfLinePlacement>>;

// The PDF bytes of one export. text_file is the text transcript's record: its name and SHA-256 are
// printed on the first page. Fails with MessagesError::pdf_failed, or stopped() once the options' stop
// is set; nothing partial is returned.
tarnik::Expected<std::string, messages::MessagesError> render_pdf(const Transcript& transcript,
                                                                  const messages::ExportOptions& options,
                                                                  const messages::Store& store,
                                                                  const OutputFile& text_file,
                                                                  const messages::UtcTime& made_at);

// The same over a given font set, or its failure to load.
tarnik::Expected<std::string, messages::MessagesError> render_pdf_with_fonts(
    const PdfFontsResult& fonts, const Transcript& transcript, const messages::ExportOptions& options,
    const messages::Store& store, const OutputFile& text_file, const messages::UtcTime& made_at);

// Every line of the document in order: the first page's blocks, the notice of characters no font
// has (when there are any) after the statement, the "Messages" heading and the messages. The
// transcript's zone must be set, as render_transcript_text sets it. Once the options' stop is set,
// the messages' lines are left unfinished.
PdfLayout lay_out_pdf_transcript(std::shared_ptr<const PdfFonts> fonts, const Transcript& transcript,
                                 const messages::ExportOptions& options, const messages::Store& store,
                                 const OutputFile& text_file, const messages::UtcTime& made_at);

// Places the lines on pages in order. Space above a line is dropped at the top of a page.
PdfPages paginate_pdf(const std::vector<PdfLine>& lines);

// Draws page `number` of `count`: the header, the placed lines and the footer.
tarnik::Expected<void, messages::MessagesError> draw_pdf_page(PdfPage& page, const std::shared_ptr<const PdfFonts>& fonts,
                                                              const std::vector<PdfLine>& lines,
                                                              const std::vector<PdfLinePlacement>& placements,
                                                              std::size_t number, std::size_t count,
                                                              const std::string& title);

// One record row of the first page: the label and ": " in bold, then the value.
void pdf_label_row(PdfLayout& layout, std::string_view label, std::string_view value);

// "A (3 messages) and B (1 message)": each share's number or address with its message count.
std::string handle_counts_text(const std::vector<messages::HandleShare>& shares);

// The line with every stretch between “ and the next ” isolated when it holds right-to-left text,
// so a quoted Arabic or Hebrew excerpt cannot reorder the bracketed words around it.
std::string isolate_quoted(std::string_view line);

}  // namespace tarnik::transcript
