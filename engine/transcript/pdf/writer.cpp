#include "engine/transcript/pdf/writer.hpp"

#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "engine/core/bytes.hpp"
#include "engine/core/hash.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

using Object = QPDFObjectHandle;

MessagesError font_not_readable() { return MessagesError::pdf_failed(std::string(kFontNotReadable)); }

// ---- Numbers and strings in PDF syntax ----------------------------------------------------------

// A real number as content streams write it: at most `decimals` places, no exponent, no trailing
// zeros. PDF has no infinities or NaN; such a value is written as 0.
std::string number(double value, int decimals = 3) {
  if (!std::isfinite(value)) return "0";
  std::string text = fmt::format("{:.{}f}", value, decimals);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  if (text == "-0") text = "0";
  return text;
}

// The UTF-16BE code units of UTF-8 text as hexadecimal digits; an invalid sequence reads as U+FFFD.
void append_utf16be_hex(std::string& out, std::string_view text) {
  std::int64_t i = 0;
  const auto length = static_cast<std::int64_t>(text.size());
  auto unit = [&](unsigned u) { fmt::format_to(std::back_inserter(out), "{:04X}", u); };
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0) c = 0xFFFD;
    if (c > 0xFFFF) {
      unit(static_cast<unsigned>(U16_LEAD(c)));
      unit(static_cast<unsigned>(U16_TRAIL(c)));
    } else {
      unit(static_cast<unsigned>(c));
    }
  }
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::int64_t i = 0;
  const auto length = static_cast<std::int64_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    units += c > 0xFFFF ? 2 : 1;
  }
  return units;
}

// ---- Fonts ---------------------------------------------------------------------------------------

constexpr hb_tag_t kCffTable = HB_TAG('C', 'F', 'F', ' ');
constexpr hb_tag_t kGlyfTable = HB_TAG('g', 'l', 'y', 'f');
constexpr hb_tag_t kHeadTable = HB_TAG('h', 'e', 'a', 'd');

// A ToUnicode destination holds at most 512 bytes, 256 UTF-16 units.
constexpr std::size_t kMostUnicodeUnits = 256;

std::vector<std::uint8_t> table_bytes(hb_face_t* face, hb_tag_t tag) {
  hb_blob_t* blob = hb_face_reference_table(face, tag);
  unsigned length = 0;
  const char* data = hb_blob_get_data(blob, &length);
  std::vector<std::uint8_t> bytes(data, data + length);
  hb_blob_destroy(blob);
  return bytes;
}

// Whether the writer can embed the font: two-byte glyph codes reach every glyph, and its outlines
// are TrueType or CFF (not CFF2, which no CIDFontType0 can carry).
bool embeddable(const PdfFont& font) {
  if (font.units_per_em() == 0 || hb_face_get_glyph_count(font.face()) > 0x10000) return false;
  const hb_tag_t outlines = font.has_cff_outlines() ? kCffTable : kGlyfTable;
  hb_blob_t* table = hb_face_reference_table(font.face(), outlines);
  const bool present = hb_blob_get_length(table) != 0;
  hb_blob_destroy(table);
  return present;
}

// The PostScript name, reduced to letters, digits and hyphens, so it is a plain PDF name.
std::string postscript_name(const PdfFont& font, std::size_t index) {
  std::array<char, 128> buffer{};
  unsigned length = buffer.size();
  hb_ot_name_get_utf8(font.face(), HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &length, buffer.data());
  std::string name;
  for (char c : std::string_view(buffer.data(), length))
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') name += c;
  return name.empty() ? fmt::format("TarnikFont{}", index) : name;
}

// Font units to the thousandths of an em that PDF font metrics use.
long long per_mille(double units, unsigned units_per_em) {
  return std::llround(units * 1000.0 / static_cast<double>(units_per_em));
}

struct GlyphUse {
  long long width = 0;              // the advance in thousandths of an em, as the W array gives it
  std::optional<std::string> text;  // its ToUnicode text, once it has shown a cluster alone
};

// What one document has done with one font.
struct FontUse {
  bool failed = false;              // the font object could not be made; every use fails
  Object type0;                     // indirect, filled in when the document is finished
  std::map<std::uint32_t, GlyphUse> glyphs;  // by glyph id, which is also the character code
};

struct Subset {
  std::string program;                       // FontFile2 (a whole TrueType font) or FontFile3 (a bare CFF)
  std::map<std::uint32_t, std::uint32_t> new_glyph;  // old glyph id to the subset's
};

struct HbDeleter {
  void operator()(hb_subset_input_t* p) const { hb_subset_input_destroy(p); }
  void operator()(hb_subset_plan_t* p) const { hb_subset_plan_destroy(p); }
  void operator()(hb_face_t* p) const { hb_face_destroy(p); }
  void operator()(hb_blob_t* p) const { hb_blob_destroy(p); }
};
template <class T>
using HbPtr = std::unique_ptr<T, HbDeleter>;

// The subset of exactly the glyphs used (and the components they are built of). Hinting and the
// tables a PDF reader never consults (layout, variations, vertical metrics) are left out; a
// variable font keeps its default outlines.
tarnik::Expected<Subset, MessagesError> make_subset(const PdfFont& font, const FontUse& use) {
  HbPtr<hb_subset_input_t> input(hb_subset_input_create_or_fail());
  if (!input) return tarnik::unexpected(font_not_readable());
  hb_set_t* glyph_set = hb_subset_input_glyph_set(input.get());
  for (const auto& [glyph, _] : use.glyphs) hb_set_add(glyph_set, glyph);
  hb_subset_input_set_flags(input.get(), HB_SUBSET_FLAGS_NO_HINTING);
  hb_set_t* dropped = hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG);
  for (const char* tag : {"GSUB", "GPOS", "GDEF", "BASE", "JSTF", "MATH", "fvar", "gvar", "avar", "cvar", "HVAR",
                          "VVAR", "MVAR", "STAT", "DSIG", "vhea", "vmtx", "VORG", "kern"})
    hb_set_add(dropped, hb_tag_from_string(tag, 4));

  HbPtr<hb_subset_plan_t> plan(hb_subset_plan_create_or_fail(font.face(), input.get()));
  if (!plan) return tarnik::unexpected(font_not_readable());
  Subset subset;
  const hb_map_t* old_to_new = hb_subset_plan_old_to_new_glyph_mapping(plan.get());
  for (const auto& [glyph, _] : use.glyphs) {
    const hb_codepoint_t mapped = hb_map_get(old_to_new, glyph);
    if (mapped == HB_MAP_VALUE_INVALID) return tarnik::unexpected(font_not_readable());
    subset.new_glyph.emplace(glyph, mapped);
  }
  HbPtr<hb_face_t> face(hb_subset_plan_execute_or_fail(plan.get()));
  if (!face) return tarnik::unexpected(font_not_readable());
  HbPtr<hb_blob_t> blob(font.has_cff_outlines() ? hb_face_reference_table(face.get(), kCffTable)
                                                : hb_face_reference_blob(face.get()));
  unsigned length = 0;
  const char* data = hb_blob_get_data(blob.get(), &length);
  if (length == 0) return tarnik::unexpected(font_not_readable());
  subset.program.assign(data, length);
  return subset;
}

// Six capital letters that name the subset: the same glyphs of the same font give the same tag.
std::string subset_tag(std::size_t index, const FontUse& use) {
  std::vector<std::uint8_t> key = {static_cast<std::uint8_t>(index)};
  for (const auto& [glyph, _] : use.glyphs) {
    key.resize(key.size() + 4);
    core::write_be<std::uint32_t>(key.data() + key.size() - 4, glyph);
  }
  const core::Sha256Digest digest = core::sha256(key);
  std::string tag;
  for (int i = 0; i < 6; ++i) tag += static_cast<char>('A' + digest[static_cast<std::size_t>(i)] % 26);
  return tag;
}

// The ToUnicode CMap: each glyph that showed a cluster alone maps to that cluster's text.
std::string to_unicode_cmap(const FontUse& use) {
  std::vector<std::pair<std::uint32_t, const std::string*>> entries;
  for (const auto& [glyph, g] : use.glyphs)
    if (g.text) entries.emplace_back(glyph, &*g.text);
  std::string out =
      "/CIDInit /ProcSet findresource begin\n"
      "12 dict begin\n"
      "begincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n"
      "/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  // At most 100 entries to a block.
  for (std::size_t i = 0; i < entries.size(); i += 100) {
    const std::size_t n = std::min<std::size_t>(100, entries.size() - i);
    fmt::format_to(std::back_inserter(out), "{} beginbfchar\n", n);
    for (std::size_t k = i; k < i + n; ++k) {
      fmt::format_to(std::back_inserter(out), "<{:04X}> <", entries[k].first);
      append_utf16be_hex(out, *entries[k].second);
      out += ">\n";
    }
    out += "endbfchar\n";
  }
  out +=
      "endcmap\n"
      "CMapName currentdict /CMap defineresource pop\n"
      "end\n"
      "end\n";
  return out;
}

// The W array: runs of consecutive glyph ids with their widths.
Object width_array(const FontUse& use) {
  Object w = Object::newArray();
  Object run;
  std::optional<std::uint32_t> previous;
  for (const auto& [glyph, g] : use.glyphs) {
    if (!previous || glyph != *previous + 1) {
      if (previous) w.appendItem(run);
      w.appendItem(Object::newInteger(glyph));
      run = Object::newArray();
    }
    run.appendItem(Object::newInteger(g.width));
    previous = glyph;
  }
  if (previous) w.appendItem(run);
  return w;
}

// CIDToGIDMap of a TrueType subset: two bytes per character code up to the largest used, the
// subset's glyph id for each used code and 0 elsewhere.
std::string cid_to_gid_map(const Subset& subset) {
  const std::uint32_t last = subset.new_glyph.empty() ? 0 : subset.new_glyph.rbegin()->first;
  std::string map((static_cast<std::size_t>(last) + 1) * 2, '\0');
  for (const auto& [old_glyph, new_glyph] : subset.new_glyph) {
    map[old_glyph * 2] = static_cast<char>(new_glyph >> 8);
    map[old_glyph * 2 + 1] = static_cast<char>(new_glyph & 0xFF);
  }
  return map;
}

Object name(std::string_view text) { return Object::newName("/" + std::string(text)); }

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
  bool finished = false;

  tarnik::Expected<FontUse*, MessagesError> use_font(std::uint8_t index);
  void end_page();
  tarnik::Expected<void, MessagesError> embed_font(std::size_t index, FontUse& use);
};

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
    if (c.end - c.first != 1 || text.empty() || utf16_length(text) > kMostUnicodeUnits) continue;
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
  page_object.replaceKey("/Contents", Object::newStream(&pdf, page->content));
  page.reset();
}

tarnik::Expected<void, MessagesError> PdfWriter::State::embed_font(std::size_t index, FontUse& use) {
  const PdfFont& font = (*fonts)[index];
  const Subset subset = TRY(make_subset(font, use));
  const bool cff = font.has_cff_outlines();
  const std::string base_name = subset_tag(index, use) + "+" + postscript_name(font, index);
  const unsigned upem = font.units_per_em();

  auto metric = [&](hb_ot_metrics_tag_t tag, hb_position_t fallback) {
    hb_position_t value = fallback;
    hb_ot_metrics_get_position(font.font(), tag, &value);
    return Object::newInteger(per_mille(value, upem));
  };
  const std::vector<std::uint8_t> head = table_bytes(font.face(), kHeadTable);
  Object bbox = Object::newArray();
  for (std::uint64_t offset : {36, 38, 40, 42}) {  // xMin, yMin, xMax, yMax: int16 in font units
    const auto value = static_cast<std::int16_t>(core::read_be<std::uint16_t>(head, offset).value_or(0));
    bbox.appendItem(Object::newInteger(per_mille(value, upem)));
  }
  hb_position_t ascender = static_cast<hb_position_t>(upem);
  hb_ot_metrics_get_position(font.font(), HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &ascender);

  Object program = Object::newStream(&pdf, subset.program);
  if (cff) program.getDict().replaceKey("/Subtype", name("CIDFontType0C"));
  else program.getDict().replaceKey("/Length1", Object::newInteger(static_cast<long long>(subset.program.size())));

  Object descriptor = Object::newDictionary();
  descriptor.replaceKey("/Type", name("FontDescriptor"));
  descriptor.replaceKey("/FontName", name(base_name));
  descriptor.replaceKey("/Flags", Object::newInteger(4));  // symbolic: glyphs are chosen by code, not by name
  descriptor.replaceKey("/FontBBox", bbox);
  descriptor.replaceKey("/ItalicAngle", Object::newInteger(0));
  descriptor.replaceKey("/Ascent", Object::newInteger(per_mille(ascender, upem)));
  descriptor.replaceKey("/Descent", metric(HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, 0));
  descriptor.replaceKey("/CapHeight", metric(HB_OT_METRICS_TAG_CAP_HEIGHT, ascender));
  descriptor.replaceKey("/StemV", Object::newInteger(80));
  descriptor.replaceKey(cff ? "/FontFile3" : "/FontFile2", program);

  Object system_info = Object::newDictionary();
  system_info.replaceKey("/Registry", Object::newString("Adobe"));
  system_info.replaceKey("/Ordering", Object::newString("Identity"));
  system_info.replaceKey("/Supplement", Object::newInteger(0));

  Object cid_font = Object::newDictionary();
  cid_font.replaceKey("/Type", name("Font"));
  cid_font.replaceKey("/Subtype", name(cff ? "CIDFontType0" : "CIDFontType2"));
  cid_font.replaceKey("/BaseFont", name(base_name));
  cid_font.replaceKey("/CIDSystemInfo", system_info);
  cid_font.replaceKey("/FontDescriptor", pdf.makeIndirectObject(descriptor));
  cid_font.replaceKey("/W", width_array(use));
  if (!cff) cid_font.replaceKey("/CIDToGIDMap", Object::newStream(&pdf, cid_to_gid_map(subset)));

  Object descendants = Object::newArray();
  descendants.appendItem(pdf.makeIndirectObject(cid_font));
  use.type0.replaceKey("/Type", name("Font"));
  use.type0.replaceKey("/Subtype", name("Type0"));
  use.type0.replaceKey("/BaseFont", name(cff ? base_name + "-Identity-H" : base_name));
  use.type0.replaceKey("/Encoding", name("Identity-H"));
  use.type0.replaceKey("/DescendantFonts", descendants);
  use.type0.replaceKey("/ToUnicode", Object::newStream(&pdf, to_unicode_cmap(use)));
  return {};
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

tarnik::Expected<std::string, MessagesError> PdfWriter::finish(const PdfDocumentInfo& info) {
  State& s = *state_;
  if (s.finished || !s.kids.isInitialized())
    return tarnik::unexpected(MessagesError::pdf_failed("the document has no pages"));
  s.finished = true;
  try {
    s.end_page();
    for (std::size_t i = 0; i < s.used.size(); ++i)
      if (s.used[i] && !s.used[i]->failed) TRY_VOID(s.embed_font(i, *s.used[i]));
    s.pdf.getRoot().getKey("/Pages").replaceKey("/Count", Object::newInteger(s.kids.getArrayNItems()));

    Object information = Object::newDictionary();
    information.replaceKey("/Title", Object::newUnicodeString(info.title));
    if (!info.creator.empty()) information.replaceKey("/Creator", Object::newUnicodeString(info.creator));
    information.replaceKey("/Producer", Object::newUnicodeString(info.producer));
    information.replaceKey("/CreationDate", Object::newString(pdf_date(info.created)));
    s.pdf.getTrailer().replaceKey("/Info", s.pdf.makeIndirectObject(information));
    s.pdf.getRoot().replaceKey("/Lang", Object::newUnicodeString(info.language));

    QPDFWriter writer(s.pdf);
    writer.setOutputMemory();
    writer.setMinimumPDFVersion("1.7");
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.setCompressStreams(true);
    writer.setDeterministicID(true);
    writer.write();
    if (s.pdf.anyWarnings()) return tarnik::unexpected(MessagesError::pdf_failed("the PDF writer reported a problem"));
    const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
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
