// PdfPage: what text drawing needs of one page of the PDF being written. The document writer
// implements it over its content stream; draw_pdf_line (pdf_layout.hpp) is its caller.
//
// Coordinates are points with y measured downwards from the top edge of the page; the writer
// flips them for the PDF (y' = page height − y).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/core/expected.hpp"
#include "engine/messages/errors.hpp"

namespace tarnik::transcript {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// One glyph of a run, as the shaper placed it. Advance and offsets are in ems (font units divided
// by units per em); the y offset is HarfBuzz's, positive upwards.
struct PdfGlyph {
  std::uint32_t id = 0;           // glyph id in the font
  float advance = 0;              // how far the pen moves after this glyph
  float x_offset = 0, y_offset = 0;
  std::size_t text_begin = 0;     // the bytes of the run's text this glyph shows:
  std::size_t text_end = 0;       // [text_begin, text_end); glyphs of one cluster share them
};

// Glyphs drawn with one font, size and colour, starting with the pen at (x, baseline).
struct PdfGlyphRun {
  std::uint8_t font = 0;          // index into PdfFonts
  float size = 0;                 // points
  Rgb colour;                     // fill colour, at full opacity
  float x = 0, baseline = 0;      // points
  std::string_view text;          // the characters shown, in logical order, for copying and search
  std::span<const PdfGlyph> glyphs;  // in drawing order, left to right
  bool right_to_left = false;     // shaped right to left: the glyphs run against the text's order
};

// The text shown by a failed font object: the sentence of MessagesError::pdf_failed carries it.
inline constexpr std::string_view kFontNotReadable = "a bundled font could not be read";

class PdfPage {
 public:
  virtual ~PdfPage() = default;
  // Draws the run. The writer makes the font's object for this document on the font's first use in
  // the document and embeds a subset of the glyphs used; when it cannot make the font object it
  // fails with MessagesError::pdf_failed(kFontNotReadable), now and on every later use of that font.
  // The run's text and glyphs are valid only during the call.
  virtual tarnik::Expected<void, messages::MessagesError> show_glyphs(const PdfGlyphRun& run) = 0;
  // Fills the rectangle whose top left corner is (x, top) with the colour, at full opacity.
  virtual tarnik::Expected<void, messages::MessagesError> fill_rect(float x, float top, float width, float height,
                                                                    Rgb colour) = 0;
};

}  // namespace tarnik::transcript
