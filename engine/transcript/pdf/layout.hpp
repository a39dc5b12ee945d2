// Text layout of the PDF transcript. layout_text turns one block (a paragraph of styled runs) into
// lines: it finds the paragraph's direction, splits the text into user-perceived characters
// (extended grapheme clusters), picks one of the eleven fonts for each, measures by shaping, breaks
// lines greedily at spaces within the text width and orders each line's pieces left to right.
// draw_pdf_line later draws one such line onto a page.
//
// Nothing here fails on text: characters that no font has are drawn with the style's font (as its
// empty box) and counted in PdfLayout::uncovered. Text that is not valid UTF-8 is read with U+FFFD
// in place of each bad sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/messages/errors.hpp"
#include "engine/messages/export_options.hpp"
#include "engine/transcript/pdf/fonts.hpp"
#include "engine/transcript/pdf/page.hpp"

namespace tarnik::transcript {

// The three text colours of the transcript.
inline constexpr Rgb kInk{26, 31, 36};
inline constexpr Rgb kGrey{91, 100, 112};
inline constexpr Rgb kAccent{225, 103, 88};

// The stop's looks while blocks are laid out: as their text is gathered, as their characters are
// given their fonts (each every so many characters or bytes), and between the windows a long
// stretch of one font is shaped in.
struct LayoutStops {
  messages::StopPacer text, characters, shaping;
  LayoutStops(const std::atomic<bool>* stop, std::size_t characters_per_look)
      : text(stop, messages::StopLook::PdfBlockText, characters_per_look),
        characters(stop, messages::StopLook::PdfCharacters, characters_per_look),
        shaping(stop, messages::StopLook::PdfShaping, 1) {}
  bool stopped() const { return text.stopped() || characters.stopped() || shaping.stopped(); }
};

// The width of the text area of a page, in points.
inline constexpr float kTextAreaWidth = 495.28f;

struct TextStyle {
  float size = 0;  // points
  Rgb colour;
  bool bold = false;  // applies to the text fonts 0 and 1 only
  bool operator==(const TextStyle&) const = default;
};

struct StyledRun {
  TextStyle style;
  std::string text;  // UTF-8
};

// The marker drawn beside every line of a message block (by the document, not here).
struct MessageBar {
  bool shown = false;
  Rgb colour;
};

// A stretch of a line drawn with one font, one style and one direction.
struct PdfPiece {
  std::string text;           // in logical order
  TextStyle style;
  std::uint8_t font = 0;      // index into PdfFonts
  bool right_to_left = false;  // shaped right to left
  float width = 0;            // points, as measured when laid out
  std::size_t source_end = 0;  // where its characters end in the block text (used while laying out)
};

struct PdfLine {
  std::vector<PdfPiece> pieces;  // drawing order, left to right
  MessageBar bar;
  float width = -0.0f;         // sum of the pieces' widths, trailing spaces included
  float indent = 0;            // from the left edge of the text area
  float height = 0;            // 1.38 × the block's largest size
  float space_before = 0;      // the block's space above it, on its first line only
  bool right_to_left = false;  // the paragraph is right to left: the line is aligned right
  bool keep_with_next = false;  // on the block's last line only
};

struct PdfLayout {
  std::vector<PdfLine> lines;
  std::shared_ptr<const PdfFonts> fonts;  // must be set: without fonts every block is one empty line
  std::uint64_t uncovered = 0;  // clusters no font has, over every block laid out here
};

// Appends the block's lines (at least one) to layout.lines. The block's text is the runs' texts in
// order, with tab, line and paragraph breaks turned into spaces so it is one paragraph. Its direction
// comes from its first strong character unless force_left_to_right is set. With stops, the stop is
// looked at as the block's characters are gone through and shaped; once they have seen it, the
// block's lines are left unfinished (none may have been added).
void layout_text(PdfLayout& layout, const std::vector<StyledRun>& runs, MessageBar bar,
                 bool keep_with_next, bool force_left_to_right, float indent, float space_before,
                 LayoutStops* stop = nullptr);

// The same, with font runs longer than `shape_window` bytes shaped a window at a time (layout_text
// takes 64 KiB): the lines are those of shaping every run whole.
void layout_text_shaping(PdfLayout& layout, const std::vector<StyledRun>& runs, MessageBar bar, bool keep_with_next,
                         bool force_left_to_right, float indent, float space_before, std::size_t shape_window,
                         LayoutStops* stop = nullptr);

// Whether font (an index into fonts) has a glyph for every character of the cluster that is not
// ignorable. An empty or all-ignorable cluster is covered by every font.
bool font_covers_cluster(const PdfFonts& fonts, std::size_t font, std::string_view cluster);

// Characters that are never shown and never need a glyph: the bidirectional marks and controls,
// zero-width space and joiners, the word joiner, the text and emoji presentation selectors and the
// tag characters.
bool is_ignorable_char(char32_t c);

// Draws the line with its pen starting at x (a right-to-left line is aligned to x + width instead),
// each piece shaped again with its font and moved on by its laid-out width. Fails when the page
// cannot draw with a piece's font; the line is then left part drawn and the document is abandoned.
tarnik::Expected<void, messages::MessagesError> draw_pdf_line(PdfPage& page, const PdfFonts& fonts, const PdfLine& line,
                                                              float x, float width, float baseline);

}  // namespace tarnik::transcript
