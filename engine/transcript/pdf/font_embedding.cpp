#include "engine/transcript/pdf/font_embedding.hpp"

#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/core/bytes.hpp"
#include "engine/core/hash.hpp"
#include "engine/transcript/pdf/page.hpp"
#include "engine/transcript/pdf/syntax.hpp"

namespace tarnik::transcript {

using namespace messages;
using namespace pdf_syntax;

namespace {

constexpr hb_tag_t kCffTable = HB_TAG('C', 'F', 'F', ' ');
constexpr hb_tag_t kGlyfTable = HB_TAG('g', 'l', 'y', 'f');
constexpr hb_tag_t kHeadTable = HB_TAG('h', 'e', 'a', 'd');

std::vector<std::uint8_t> table_bytes(hb_face_t* face, hb_tag_t tag) {
  hb_blob_t* blob = hb_face_reference_table(face, tag);
  unsigned length = 0;
  const char* data = hb_blob_get_data(blob, &length);
  std::vector<std::uint8_t> bytes(data, data + length);
  hb_blob_destroy(blob);
  return bytes;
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
// variable font keeps its default outlines. Glyph 0, which every subset holds, keeps its outline
// where the document draws it: it is the empty box that shows a character no font has.
tarnik::Expected<Subset, MessagesError> make_subset(const PdfFont& font, const FontUse& use) {
  HbPtr<hb_subset_input_t> input(hb_subset_input_create_or_fail());
  if (!input) return tarnik::unexpected(font_not_readable());
  hb_set_t* glyph_set = hb_subset_input_glyph_set(input.get());
  for (const auto& [glyph, _] : use.glyphs) hb_set_add(glyph_set, glyph);
  unsigned flags = HB_SUBSET_FLAGS_NO_HINTING;
  if (use.glyphs.contains(0)) flags |= HB_SUBSET_FLAGS_NOTDEF_OUTLINE;
  hb_subset_input_set_flags(input.get(), flags);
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
tarnik::Expected<std::string, MessagesError> subset_tag(std::size_t index, const FontUse& use) {
  std::vector<std::uint8_t> key = {static_cast<std::uint8_t>(index)};
  for (const auto& [glyph, _] : use.glyphs) {
    key.resize(key.size() + 4);
    core::write_be<std::uint32_t>(key.data() + key.size() - 4, glyph);
  }
  auto digest = core::sha256(key);
  if (!digest) return tarnik::unexpected(MessagesError::pdf_failed(digest.error().text()));
  std::string tag;
  for (int i = 0; i < 6; ++i) tag += static_cast<char>('A' + (*digest)[static_cast<std::size_t>(i)] % 26);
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

}  // namespace

MessagesError font_not_readable() { return MessagesError::pdf_failed(std::string(kFontNotReadable)); }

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


// Font units to the thousandths of an em that PDF font metrics use.
long long per_mille(double units, unsigned units_per_em) {
  return std::llround(units * 1000.0 / static_cast<double>(units_per_em));
}


tarnik::Expected<std::size_t, MessagesError> embed_font(QPDF& pdf, const PdfFont& font, std::size_t index,
                                                        FontUse& use) {
  const Subset subset = TRY(make_subset(font, use));
  const bool cff = font.has_cff_outlines();
  const std::string tag = TRY(subset_tag(index, use));
  const std::string base_name = tag + "+" + postscript_name(font, index);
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
  std::size_t stream_bytes = subset.program.size();
  if (!cff) {
    std::string map = cid_to_gid_map(subset);
    stream_bytes += map.size();
    cid_font.replaceKey("/CIDToGIDMap", Object::newStream(&pdf, map));
  }

  Object descendants = Object::newArray();
  descendants.appendItem(pdf.makeIndirectObject(cid_font));
  use.type0.replaceKey("/Type", name("Font"));
  use.type0.replaceKey("/Subtype", name("Type0"));
  use.type0.replaceKey("/BaseFont", name(cff ? base_name + "-Identity-H" : base_name));
  use.type0.replaceKey("/Encoding", name("Identity-H"));
  use.type0.replaceKey("/DescendantFonts", descendants);
  std::string cmap = to_unicode_cmap(use);
  stream_bytes += cmap.size();
  use.type0.replaceKey("/ToUnicode", Object::newStream(&pdf, cmap));
  return stream_bytes;
}

}  // namespace tarnik::transcript
