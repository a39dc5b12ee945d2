// Input: one byte of switches (bit 0: forced left to right, bit 1: a narrow line, bit 2: large
// text), then the block's text, split into runs of alternating styles at each 0xFE byte. The
// text may be any bytes. Every laid-out line is drawn onto a page that keeps nothing.
#include <cstdlib>
#include <string_view>

#include "engine/transcript/pdf/layout.hpp"

namespace {

using namespace tarnik::messages;
using namespace tarnik::transcript;

class NullPage : public PdfPage {
 public:
  tarnik::Expected<void, MessagesError> show_glyphs(const PdfGlyphRun& run) override {
    for (const PdfGlyph& g : run.glyphs)
      if (g.text_begin >= g.text_end || g.text_end > run.text.size()) std::abort();
    return {};
  }
  tarnik::Expected<void, MessagesError> fill_rect(float, float, float, float, Rgb) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const PdfFontsResult& fonts = load_pdf_fonts();
  if (!fonts) std::abort();
  const std::uint8_t switches = data[0];
  const float size_pt = switches & 4 ? 40.0f : 9.5f;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<StyledRun> runs;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at < text.size() && text[at] != '\xFE') continue;
    const bool odd = runs.size() % 2 == 1;
    runs.push_back({{odd ? 8.5f : size_pt, odd ? kGrey : kInk, odd}, std::string(text.substr(start, at - start))});
    start = at + 1;
  }

  PdfLayout layout{{}, *fonts, 0};
  layout_text(layout, runs, {}, false, switches & 1, switches & 2 ? 450.0f : 0.0f, 3);
  if (layout.lines.empty()) std::abort();
  NullPage page;
  for (const PdfLine& line : layout.lines) {
    for (const PdfPiece& piece : line.pieces)
      if (piece.text.empty() || piece.font >= kPdfFontCount) std::abort();
    if (!draw_pdf_line(page, **fonts, line, 50, kTextAreaWidth - line.indent, 100)) std::abort();
  }
  return 0;
}
