// PdfFonts: the eleven fonts of the PDF transcript, parsed once per process from the program's own
// bytes (fonts/embedded_fonts.hpp) and then shared read-only by every export. The rest of the
// export names a font by its index in the set.
//
// Only the parsed faces are shared across the process. Whatever a PDF writer makes of a font (its
// font object, its subset, the glyphs it has used) belongs to one document alone, so no PDF ever
// carries glyphs, and so characters, of another export.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/messages/errors.hpp"

struct hb_face_t;
struct hb_font_t;

namespace tarnik::transcript {

inline constexpr std::size_t kPdfFontCount = 11;

// Indices into PdfFonts. The script fonts, 3 to 10, are tried in index order.
enum PdfFontIndex : std::uint8_t {
  kFontSans = 0,
  kFontSansBold = 1,
  kFontEmoji = 2,
  kFontNaskhArabic = 3,
  kFontHebrew = 4,
  kFontDevanagari = 5,
  kFontGurmukhi = 6,
  kFontBengali = 7,
  kFontGujarati = 8,
  kFontTamil = 9,
  kFontCjk = 10,
};
inline constexpr std::uint8_t kFirstScriptFont = kFontNaskhArabic;
inline constexpr std::uint8_t kLastScriptFont = kFontCjk;

// The failure of the set, carried by PdfFailed: some font's bytes are not a font.
inline constexpr std::string_view kFontsNotShapable = "a bundled font could not be shaped";

// One font of the set: its bytes and the face parsed from them (face 0 of the data). The bytes are
// not copied; they must outlive the font.
class PdfFont {
 public:
  PdfFont(PdfFont&& other) noexcept;
  PdfFont& operator=(PdfFont&&) = delete;
  PdfFont(const PdfFont&) = delete;
  ~PdfFont();

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // The parsed face and an immutable font on it scaled to units per em, for shaping and
  // subsetting. Both are safe to use from several threads at once.
  hb_face_t* face() const { return face_; }
  hb_font_t* font() const { return font_; }
  unsigned units_per_em() const { return units_per_em_; }
  // Whether the character map gives the character a glyph other than glyph 0.
  bool has_glyph(char32_t c) const;
  // Whether the outlines are CFF (an OpenType "OTTO" font) rather than TrueType.
  bool has_cff_outlines() const;

 private:
  friend class PdfFonts;
  PdfFont(std::span<const std::uint8_t> bytes, hb_face_t* face, hb_font_t* font, unsigned units_per_em)
      : bytes_(bytes), face_(face), font_(font), units_per_em_(units_per_em) {}

  std::span<const std::uint8_t> bytes_;
  hb_face_t* face_;
  hb_font_t* font_;
  unsigned units_per_em_;
};

using PdfFontSources = std::array<std::span<const std::uint8_t>, kPdfFontCount>;

// The eleven fonts by index.
class PdfFonts {
 public:
  // Parses every source in index order; the first one that is not a font fails the whole set
  // with PdfFailed carrying kFontsNotShapable. Nothing of a failed parse survives.
  static tarnik::Expected<std::shared_ptr<const PdfFonts>, messages::MessagesError> parse(
      const PdfFontSources& sources);

  const PdfFont& operator[](std::size_t index) const { return fonts_[index]; }
  static constexpr std::size_t size() { return kPdfFontCount; }

 private:
  PdfFonts() = default;
  std::vector<PdfFont> fonts_;
};

using PdfFontsResult = tarnik::Expected<std::shared_ptr<const PdfFonts>, messages::MessagesError>;

// The process's set over the embedded fonts. The first call parses them; every later call, from
// any thread, returns the same value (the same set, or the same failure) without parsing again.
const PdfFontsResult& load_pdf_fonts();

}  // namespace tarnik::transcript
