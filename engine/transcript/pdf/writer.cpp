#include "engine/transcript/pdf/writer.hpp"

#include <hb.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <iterator>
#include <optional>
#include <vector>

#include "engine/core/utf8.hpp"
#include "engine/messages/export_options.hpp"
#include "engine/transcript/pdf/font_embedding.hpp"
#include "engine/transcript/pdf/qpdf.hpp"
#include "engine/transcript/pdf/syntax.hpp"

namespace tarnik::transcript {

using namespace messages;
using namespace pdf_syntax;

namespace {

// ---- Content streams -----------------------------------------------------------------------------

// One TJ operator at a time: glyph codes gathered into hexadecimal strings, shifts between them.
class TextArray {
 public:
  explicit TextArray(std::string& out) : out_(out) {}
  void glyph(std::uint32_t code) {
    if (!open_) out_ += '[';
    if (!in_string_) out_ += '<';
    open_ = in_string_ = true;
    fmt::format_to(std::back_inserter(out_), "{:04X}", code);
  }
  // Moves the text position left by `thousandths` of an em (a negative value moves it right).
  void shift(double thousandths) {
    if (!open_) out_ += '[';
    if (in_string_) out_ += '>';
    open_ = true;
    in_string_ = false;
    out_ += number(thousandths);
  }
  void close() {
    if (in_string_) out_ += '>';
    if (open_) out_ += "] TJ\n";
    open_ = in_string_ = false;
  }

 private:
  std::string& out_;
  bool open_ = false, in_string_ = false;
};

void begin_actual_text(std::string& out, std::string_view text) {
  out += "/Span <</ActualText <FEFF";
  append_utf16be_hex(out, text);
  out += ">>> BDC\n";
}

std::string fill_colour(Rgb c) {
  return fmt::format("{} {} {} rg\n", number(c.r / 255.0, 4), number(c.g / 255.0, 4), number(c.b / 255.0, 4));
}

// The glyphs of a run without those that neither move the pen nor leave ink, where their cluster
// shows something else: the space glyph a shaper puts for a variation selector or a joiner. A reader
// gives every glyph the width its font records and would misplace the words after such a glyph.
std::vector<PdfGlyph> glyphs_to_draw(const PdfFont& font, std::span<const PdfGlyph> run) {
  auto blank = [&](const PdfGlyph& g) {
    if (g.advance != 0) return false;
    hb_glyph_extents_t extents{};
    return !hb_font_get_glyph_extents(font.font(), g.id, &extents) || (extents.width == 0 && extents.height == 0);
  };
  std::vector<PdfGlyph> glyphs;
  glyphs.reserve(run.size());
  for (std::size_t i = 0; i < run.size();) {
    std::size_t j = i + 1;
    while (j < run.size() && run[j].text_begin == run[i].text_begin && run[j].text_end == run[i].text_end) ++j;
    const bool shows_ink = std::any_of(run.begin() + static_cast<std::ptrdiff_t>(i),
                                       run.begin() + static_cast<std::ptrdiff_t>(j),
                                       [&](const PdfGlyph& g) { return !blank(g); });
    for (std::size_t k = i; k < j; ++k)
      if (!shows_ink || !blank(run[k])) glyphs.push_back(run[k]);
    i = j;
  }
  return glyphs;
}

// A cluster of a glyph run: glyphs [first, end) share the text [text_begin, text_end).
struct Cluster {
  std::size_t first, end;
  std::size_t text_begin, text_end;
  bool needs_actual_text;
};

}  // namespace

// ---- The document --------------------------------------------------------------------------------

struct PdfWriter::State {
  std::shared_ptr<const PdfFonts> fonts;
  QPDF pdf;
  Object kids;
  Object resources;       // indirect, shared by every page
  Object font_resources;  // resources' /Font
  std::array<std::optional<FontUse>, kPdfFontCount> used;
  std::unique_ptr<Page> page;
  Object page_object;
  std::size_t held_content_bytes = 0;  // the pages' drawings as held, compressed
  bool finished = false;

  tarnik::Expected<FontUse*, MessagesError> use_font(std::uint8_t index);
  void end_page();
};

namespace {

// What the file takes beside its streams: each page's objects and its drawing's stream dictionary
// and cross-reference entry, and the document's catalog, information and trailer.
constexpr std::size_t kFileBytesPerPage = 160;
constexpr std::size_t kFileBytesBeside = 4096;

// A page's drawing, held compressed, handed to the writer uncompressed when it writes the stream.
class HeldContent final : public QPDFObjectHandle::StreamDataProvider {
 public:
  explicit HeldContent(std::shared_ptr<Buffer> compressed) : compressed_(std::move(compressed)) {}
  void provideStreamData(QPDFObjGen const&, Pipeline* pipeline) override {
    Pl_Flate inflate("page content", pipeline, Pl_Flate::a_inflate);
    inflate.write(compressed_->getBuffer(), compressed_->getSize());
    inflate.finish();
  }

 private:
  std::shared_ptr<Buffer> compressed_;
};

}  // namespace

class PdfWriter::Page final : public PdfPage {
 public:
  Page(State& state, float height) : state_(state), height_(height) {}

  tarnik::Expected<void, MessagesError> show_glyphs(const PdfGlyphRun& run) override;
  tarnik::Expected<void, MessagesError> fill_rect(float x, float top, float width, float height, Rgb colour) override;

  std::string content;

 private:
  State& state_;
  float height_;
};

tarnik::Expected<FontUse*, MessagesError> PdfWriter::State::use_font(std::uint8_t index) {
  if (!fonts || index >= fonts->size()) return tarnik::unexpected(font_not_readable());
  std::optional<FontUse>& slot = used[index];
  if (!slot) {
    slot.emplace();
    try {
      if (!embeddable((*fonts)[index])) {
        slot->failed = true;
      } else {
        slot->type0 = pdf.makeIndirectObject(Object::newDictionary());
        font_resources.replaceKey(fmt::format("/F{}", index), slot->type0);
      }
    } catch (const std::exception&) {
      slot->failed = true;
    }
  }
  if (slot->failed) return tarnik::unexpected(font_not_readable());
  return &*slot;
}

tarnik::Expected<void, MessagesError> PdfWriter::Page::show_glyphs(const PdfGlyphRun& run) {
  if (run.glyphs.empty()) return {};
  FontUse* use = TRY(state_.use_font(run.font));
  const PdfFont& font = (*state_.fonts)[run.font];

  const std::vector<PdfGlyph> glyphs = glyphs_to_draw(font, run.glyphs);

  // The clusters, and for each glyph that shows one alone, its ToUnicode text. A cluster whose text
  // the glyph codes cannot give back needs ActualText.
  std::vector<Cluster> clusters;
  for (std::size_t i = 0; i < glyphs.size();) {
    std::size_t j = i + 1;
    while (j < glyphs.size() && glyphs[j].text_begin == glyphs[i].text_begin &&
           glyphs[j].text_end == glyphs[i].text_end)
      ++j;
    const std::size_t begin = std::min(glyphs[i].text_begin, run.text.size());
    const std::size_t end = std::clamp(glyphs[i].text_end, begin, run.text.size());
    clusters.push_back({i, j, begin, end, true});
    i = j;
  }
  for (const PdfGlyph& g : glyphs) {
    if (g.id > 0xFFFF) return tarnik::unexpected(font_not_readable());
    auto [at, added] = use->glyphs.try_emplace(g.id);
    if (added) at->second.width = per_mille(hb_font_get_glyph_h_advance(font.font(), g.id), font.units_per_em());
  }
  for (Cluster& c : clusters) {
    const std::string_view text = run.text.substr(c.text_begin, c.text_end - c.text_begin);
    if (c.end - c.first != 1 || text.empty() || core::utf16_length(text) > kMostUnicodeUnits) continue;
    GlyphUse& glyph = use->glyphs[glyphs[c.first].id];
    if (!glyph.text) glyph.text = std::string(text);
    c.needs_actual_text = *glyph.text != text;
  }

  std::string& out = content;
  out += fill_colour(run.colour);
  fmt::format_to(std::back_inserter(out), "BT\n/F{} {} Tf\n1 0 0 1 {} {} Tm\n", run.font, number(run.size),
                 number(run.x), number(static_cast<double>(height_) - run.baseline));

  TextArray array(out);
  const double size = run.size;
  double pen = 0;   // ems from the run's start: the origin of the next glyph before its offsets
  double at = 0;    // ems: where the text position is
  double rise = 0;  // points
  bool in_span = false;
  std::size_t span_end = 0;  // the first cluster after the ActualText span being written
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    if (!in_span && clusters[k].needs_actual_text) {
      // Left to right, neighbouring clusters that need it share one span, since their texts adjoin.
      // Right to left, each cluster has a span of its own: a reader puts the glyphs of a
      // right-to-left word back into the text's order itself, and keeps each span's text whole.
      span_end = k + 1;
      while (!run.right_to_left && span_end < clusters.size() && clusters[span_end].needs_actual_text &&
             clusters[span_end].text_begin == clusters[span_end - 1].text_end)
        ++span_end;
      array.close();
      const std::size_t begin = clusters[k].text_begin;
      begin_actual_text(out, run.text.substr(begin, clusters[span_end - 1].text_end - begin));
      in_span = true;
    }
    for (std::size_t i = clusters[k].first; i < clusters[k].end; ++i) {
      const PdfGlyph& g = glyphs[i];
      const double wanted_rise = g.y_offset * size;
      if (std::abs(wanted_rise - rise) > 1e-4) {
        array.close();
        rise = wanted_rise;
        out += number(rise) + " Ts\n";
      }
      const double target = pen + g.x_offset;
      const double shift = (at - target) * 1000;
      if (std::abs(shift) >= 5e-4) array.shift(shift);
      array.glyph(g.id);
      at = target + static_cast<double>(use->glyphs[g.id].width) / 1000;
      pen += g.advance;
    }
    if (in_span && k + 1 == span_end) {
      array.close();
      out += "EMC\n";
      in_span = false;
    }
  }
  array.close();
  if (rise != 0) out += "0 Ts\n";
  out += "ET\n";
  return {};
}

tarnik::Expected<void, MessagesError> PdfWriter::Page::fill_rect(float x, float top, float width, float height,
                                                                 Rgb colour) {
  content += fill_colour(colour);
  content += fmt::format("{} {} {} {} re f\n", number(x), number(static_cast<double>(height_) - top - height),
                         number(width), number(height));
  return {};
}

void PdfWriter::State::end_page() {
  if (!page) return;
  // The drawing is held compressed until the writer asks for it, which then compresses it as it
  // compresses every stream: a document of many pages is never held as its whole drawing.
  Pl_Buffer compressed("page content");
  Pl_Flate deflate("page content", &compressed, Pl_Flate::a_deflate);
  deflate.write(reinterpret_cast<const unsigned char*>(page->content.data()), page->content.size());
  deflate.finish();
  page.reset();
  std::shared_ptr<Buffer> held = compressed.getBufferSharedPointer();
  held_content_bytes += held->getSize();
  Object stream = Object::newStream(&pdf);
  stream.replaceStreamData(std::make_shared<HeldContent>(std::move(held)), Object::newNull(), Object::newNull());
  page_object.replaceKey("/Contents", stream);
}

PdfWriter::PdfWriter(std::shared_ptr<const PdfFonts> fonts) : state_(std::make_unique<State>()) {
  state_->fonts = std::move(fonts);
}

PdfWriter::~PdfWriter() = default;

tarnik::Expected<PdfPage*, MessagesError> PdfWriter::add_page(float width, float height) {
  State& s = *state_;
  if (s.finished) return tarnik::unexpected(MessagesError::pdf_failed("the document is already finished"));
  if (!(std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0))
    return tarnik::unexpected(MessagesError::pdf_failed("page size"));
  try {
    if (!s.kids.isInitialized()) {
      s.pdf.setSuppressWarnings(true);
      s.pdf.emptyPDF();
      s.kids = s.pdf.getRoot().getKey("/Pages").getKey("/Kids");
      s.font_resources = Object::newDictionary();
      Object resources = Object::newDictionary();
      resources.replaceKey("/Font", s.font_resources);
      s.resources = s.pdf.makeIndirectObject(resources);
      s.font_resources = s.resources.getKey("/Font");
    }
    s.end_page();
    Object media_box = Object::newArray();
    for (double v : {0.0, 0.0, static_cast<double>(width), static_cast<double>(height)})
      media_box.appendItem(Object::newReal(number(v, 2)));
    Object page = Object::newDictionary();
    page.replaceKey("/Type", name("Page"));
    page.replaceKey("/Parent", s.pdf.getRoot().getKey("/Pages"));
    page.replaceKey("/MediaBox", media_box);
    page.replaceKey("/Resources", s.resources);
    s.page_object = s.pdf.makeIndirectObject(page);
    s.kids.appendItem(s.page_object);
    s.page = std::make_unique<Page>(s, height);
  } catch (const std::exception& e) {
    return tarnik::unexpected(MessagesError::pdf_failed(e.what()));
  }
  return s.page.get();
}

tarnik::Expected<std::string, MessagesError> PdfWriter::finish(const PdfDocumentInfo& info,
                                                              const std::atomic<bool>* stop) {
  const auto stopped = [stop](StopLook look) { return export_stopped(stop, look); };
  State& s = *state_;
  if (s.finished || !s.kids.isInitialized())
    return tarnik::unexpected(MessagesError::pdf_failed("the document has no pages"));
  s.finished = true;
  try {
    s.end_page();
    std::size_t font_bytes = 0;
    for (std::size_t i = 0; i < s.used.size(); ++i) {
      if (stopped(StopLook::PdfFonts)) return tarnik::unexpected(MessagesError::stopped());
      if (s.used[i] && !s.used[i]->failed) font_bytes += TRY(embed_font(s.pdf, (*s.fonts)[i], i, *s.used[i]));
    }
    const int pages = s.kids.getArrayNItems();
    s.pdf.getRoot().getKey("/Pages").replaceKey("/Count", Object::newInteger(pages));

    Object information = Object::newDictionary();
    information.replaceKey("/Title", Object::newUnicodeString(info.title));
    if (!info.creator.empty()) information.replaceKey("/Creator", Object::newUnicodeString(info.creator));
    information.replaceKey("/Producer", Object::newUnicodeString(info.producer));
    information.replaceKey("/CreationDate", Object::newString(pdf_date(info.created)));
    s.pdf.getTrailer().replaceKey("/Info", s.pdf.makeIndirectObject(information));
    s.pdf.getRoot().replaceKey("/Lang", Object::newUnicodeString(info.language));

    // The file is written once, straight into one string of about its size: the streams at most as
    // long as they are held (the drawings compressed, the fonts not yet), beside each page's objects.
    std::string file;
    file.reserve(s.held_content_bytes + font_bytes + kFileBytesPerPage * static_cast<std::size_t>(pages) +
                 kFileBytesBeside);
    Pl_String output("PDF file", nullptr, file);
    QPDFWriter writer(s.pdf);
    writer.setOutputPipeline(&output);
    writer.setMinimumPDFVersion("1.7");
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.setCompressStreams(true);
    writer.setDeterministicID(true);
    // qpdf reports its progress about a hundred times over a file: the writing is abandoned at the
    // first report after a stop.
    struct Stopped {};
    writer.registerProgressReporter(std::make_shared<QPDFWriter::FunctionProgressReporter>([&](int) {
      if (stopped(StopLook::PdfSerialising)) throw Stopped{};
    }));
    try {
      writer.write();
    } catch (const Stopped&) {
      return tarnik::unexpected(MessagesError::stopped());
    }
    if (s.pdf.anyWarnings()) return tarnik::unexpected(MessagesError::pdf_failed("the PDF writer reported a problem"));
    return file;
  } catch (const std::exception& e) {
    return tarnik::unexpected(MessagesError::pdf_failed(e.what()));
  }
}

std::string pdf_date(const UtcTime& moment) {
  using namespace std::chrono;
  const sys_days day = floor<days>(moment.seconds);
  const year_month_day ymd{day};
  if (ymd.year() < year{0}) return "D:00000101000000Z";
  if (ymd.year() > year{9999}) return "D:99991231235959Z";
  const hh_mm_ss<seconds> clock{moment.seconds - day};
  return fmt::format("D:{:04}{:02}{:02}{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

}  // namespace tarnik::transcript
