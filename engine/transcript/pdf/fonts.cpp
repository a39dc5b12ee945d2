/*
 * Turns raw font bytes into HarfBuzz faces and fonts for shaping and subsetting. load_pdf_fonts
 * gathers the embedded sources and hands them to PdfFonts::parse, which checks each in turn and
 * stores it as a PdfFont. That object owns one reference to its face and one to its font, until it
 * is moved from or destroyed.
 */
#include "engine/transcript/pdf/fonts.hpp"

#include <hb-ot.h>
#include <hb.h>

#include <climits>

#include "fonts/embedded_fonts.hpp"

namespace tarnik::transcript {

static_assert(kPdfFontCount == fonts::kEmbeddedFontCount);

PdfFont::PdfFont(PdfFont&& other) noexcept
    : bytes_(other.bytes_), face_(other.face_), font_(other.font_), units_per_em_(other.units_per_em_) {
  // HarfBuzz's destroy calls ignore null, so the moved-from object releases nothing.
  other.face_ = nullptr;
  other.font_ = nullptr;
}

PdfFont::~PdfFont() {
  hb_font_destroy(font_);
  hb_face_destroy(face_);
}

bool PdfFont::has_glyph(char32_t c) const {
  hb_codepoint_t glyph = 0;
  return hb_font_get_nominal_glyph(font_, c, &glyph) && glyph != 0;
}

bool PdfFont::has_cff_outlines() const {
  // CFF2 counts too, so embeddable, which then looks for 'CFF ' alone, rejects a font that has
  // only CFF2.
  for (hb_tag_t tag : {HB_TAG('C', 'F', 'F', ' '), HB_TAG('C', 'F', 'F', '2')}) {
    hb_blob_t* table = hb_face_reference_table(face_, tag);
    const bool present = hb_blob_get_length(table) != 0;
    hb_blob_destroy(table);
    if (present) return true;
  }
  return false;
}

namespace {

messages::MessagesError not_shapable() { return messages::MessagesError::pdf_failed(std::string(kFontsNotShapable)); }

}  // namespace

PdfFontsResult PdfFonts::parse(const PdfFontSources& sources) {
  // Not make_shared: the constructor is private.
  std::shared_ptr<PdfFonts> set(new PdfFonts());
  set->fonts_.reserve(kPdfFontCount);
  for (std::span<const std::uint8_t> bytes : sources) {
    if (bytes.size() > UINT_MAX) return tarnik::unexpected(not_shapable());
    // Read-only over the program's bytes: HarfBuzz reads them in place.
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    const bool a_font = hb_face_count(blob) > 0;
    hb_face_t* face = hb_face_create(blob, 0);
    // The face keeps its own reference to the blob, so its data stays available.
    hb_blob_destroy(blob);
    // HarfBuzz makes an empty face of anything; a font has glyphs.
    if (!a_font || hb_face_get_glyph_count(face) == 0 || hb_face_get_upem(face) == 0) {
      hb_face_destroy(face);
      return tarnik::unexpected(not_shapable());
    }
    hb_face_make_immutable(face);
    hb_font_t* font = hb_font_create(face);
    hb_font_make_immutable(font);
    // The PdfFont takes over both references; if a later source fails, destroying the set releases
    // them.
    set->fonts_.push_back(PdfFont(bytes, face, font, hb_face_get_upem(face)));
  }
  return set;
}

const PdfFontsResult& load_pdf_fonts() {
  // A local static is initialised once even when threads race; the others wait.
  static const PdfFontsResult fonts = [] {
    PdfFontSources sources;
    for (std::size_t i = 0; i < kPdfFontCount; ++i) sources[i] = fonts::embedded_font(i);
    return PdfFonts::parse(sources);
  }();
  return fonts;
}

}  // namespace tarnik::transcript
