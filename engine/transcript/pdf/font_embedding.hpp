// Embedding the bundled fonts in one PDF document. Each font the document drew with becomes a
// composite font (Type0, Identity-H) over a subset HarfBuzz makes of exactly the glyphs drawn:
// TrueType outlines as CIDFontType2, CFF outlines as CIDFontType0. A character code is the glyph's
// id in the bundled font; a TrueType subset maps it to the subset's glyph through CIDToGIDMap, and
// the CFF face's own CIDs equal its glyph ids, which its subset keeps. The W array gives each
// glyph's advance, and the ToUnicode CMap the text of the first cluster each glyph showed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "engine/core/expected.hpp"
#include "engine/messages/errors.hpp"
#include "engine/transcript/pdf/fonts.hpp"
#include "engine/transcript/pdf/qpdf.hpp"

namespace tarnik::transcript {

// A ToUnicode destination holds at most 512 bytes, 256 UTF-16 units.
constexpr std::size_t kMostUnicodeUnits = 256;

struct GlyphUse {
  long long width = 0;              // the advance in thousandths of an em, as the W array gives it
  std::optional<std::string> text;  // its ToUnicode text, once it has shown a cluster alone
};

// What one document has done with one font.
struct FontUse {
  bool failed = false;                       // the font object could not be made; every use fails
  QPDFObjectHandle type0;                    // indirect, filled in when the document is finished
  std::map<std::uint32_t, GlyphUse> glyphs;  // by glyph id, which is also the character code
};

// MessagesError::pdf_failed(kFontNotReadable), the failure of every use of a font that cannot be embedded.
messages::MessagesError font_not_readable();

// Whether the writer can embed the font: two-byte glyph codes reach every glyph, and its outlines
// are TrueType or CFF (not CFF2, which no CIDFontType0 can carry).
bool embeddable(const PdfFont& font);

// Font units to the thousandths of an em that PDF font metrics use.
long long per_mille(double units, unsigned units_per_em);

// Fills in use.type0, the indirect Type0 font object made when the font was first used, with the
// font over the subset of the glyphs `use` records. `index` is the font's place in the bundled set.
// Returns the bytes of the streams it made (the font program and its maps), before compression.
tarnik::Expected<std::size_t, messages::MessagesError> embed_font(QPDF& pdf, const PdfFont& font, std::size_t index,
                                                                  FontUse& use);

}  // namespace tarnik::transcript
