#include "engine/transcript/pdf/fonts.hpp"

#include <gtest/gtest.h>
#include <hb-ot.h>
#include <hb.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pdf_fonts.hpp"
#include "fonts/embedded_fonts.hpp"

namespace tarnik::transcript {
namespace {

std::string name_of(hb_face_t* face, hb_ot_name_id_t id) {
  char text[256];
  unsigned size = sizeof text;
  hb_ot_name_get_utf8(face, id, hb_language_from_string("en", -1), &size, text);
  return std::string(text, size);
}

// The set by family and style, in index order; other builds of the same families are fine, so
// versions and sizes are not pinned. Each is a font of its own (the CJK face is no collection) and
// only the CJK font has CFF outlines.
TEST(PdfFonts, HoldTheElevenFamiliesInOrder) {
  const std::pair<const char*, const char*> expected[] = {
      {"Noto Sans", "Regular"},          {"Noto Sans", "Bold"},
      {"Noto Emoji", "Regular"},         {"Noto Naskh Arabic", "Regular"},
      {"Noto Sans Hebrew", "Regular"},   {"Noto Sans Devanagari", "Regular"},
      {"Noto Sans Gurmukhi", "Regular"}, {"Noto Sans Bengali", "Regular"},
      {"Noto Sans Gujarati", "Regular"}, {"Noto Sans Tamil", "Regular"},
      {"Noto Sans CJK SC", "Regular"},
  };
  static_assert(std::size(expected) == kPdfFontCount);
  const PdfFonts& set = *test_support::pdf_fonts();
  for (std::size_t i = 0; i < kPdfFontCount; ++i) {
    const PdfFont& font = set[i];
    EXPECT_EQ(name_of(font.face(), HB_OT_NAME_ID_FONT_FAMILY), expected[i].first) << i;
    EXPECT_EQ(name_of(font.face(), HB_OT_NAME_ID_FONT_SUBFAMILY), expected[i].second) << i;
    EXPECT_EQ(font.has_cff_outlines(), i == kFontCjk) << i;
    EXPECT_EQ(font.bytes().data(), fonts::embedded_font(i).data()) << "copied: " << i;
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(font.bytes().data()),
                                     static_cast<unsigned>(font.bytes().size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    EXPECT_EQ(hb_face_count(blob), 1u) << i;
    hb_blob_destroy(blob);
  }
  EXPECT_TRUE(set[kFontSans].has_glyph(U'A'));
  EXPECT_FALSE(set[kFontSans].has_glyph(U'\u0627'));
  EXPECT_TRUE(set[kFontNaskhArabic].has_glyph(U'\u0627'));
  EXPECT_TRUE(set[kFontCjk].has_glyph(U'\u4E2D'));
}

// The standalone CJK font made at build time holds the collection's simplified Chinese face table
// for table, with valid checksums, as fontTools reads them.
TEST(PdfFonts, CjkFontIsTheCollectionsScFace) {
  test_support::TempDir dir;
  const auto path = dir.path / "cjk.otf";
  test_support::write_file(path, fonts::embedded_font(kFontCjk));
  const std::string script =
      "import sys\n"
      "from fontTools.ttLib import TTFont, TTCollection\n"
      "ours = TTFont(sys.argv[1], checkChecksums=2)\n"
      "sc = [f for f in TTCollection(sys.argv[2]).fonts if f['name'].getDebugName(1) == 'Noto Sans CJK SC']\n"
      "assert len(sc) == 1, 'no SC face'\n"
      "assert sorted(ours.reader.keys()) == sorted(sc[0].reader.keys()), 'tables differ'\n"
      "for tag in ours.reader.keys():\n"
      "    a, b = ours.reader[tag], sc[0].reader[tag]\n"
      "    if tag == 'head': a, b = a[:8] + a[12:], b[:8] + b[12:]\n"
      "    assert a == b, tag\n";
  test_support::write_file(dir.path / "check.py", std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
  const std::string command = "/usr/bin/python3 " + (dir.path / "check.py").string() + " " + path.string() + " " +
                              TARNIK_CJK_COLLECTION;
  EXPECT_EQ(test_support::run_command(command).status, 0);
}

// Coverage as fontTools reads the character maps: a character has a glyph when a subtable of the
// Unicode platform, or of the Windows platform with encoding 1 or 10, maps it to a glyph other than 0.
TEST(PdfFonts, CoverageAgreesWithFontTools) {
  test_support::TempDir dir;
  std::string fonts_arguments;
  for (std::size_t i = 0; i < kPdfFontCount; ++i) {
    const auto path = dir.path / std::to_string(i);
    test_support::write_file(path, fonts::embedded_font(i));
    fonts_arguments += " " + path.string();
  }
  const std::string script =
      "import sys\n"
      "from fontTools.ttLib import TTFont\n"
      "for path in sys.argv[1:]:\n"
      "    mapped = set()\n"
      "    for t in TTFont(path)['cmap'].tables:\n"
      "        if t.platformID == 0 or (t.platformID, t.platEncID) == (3, 1) or (t.platformID, t.platEncID, t.format) in ((3, 10, 12), (3, 10, 13)):\n"
      "            mapped |= {c for c, g in t.cmap.items() if g != '.notdef'}\n"
      "    print(len(mapped), *sorted(mapped))\n";
  test_support::write_file(dir.path / "cmap.py", std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
  const std::string command = "/usr/bin/python3 " + (dir.path / "cmap.py").string() + fonts_arguments;
  std::istringstream listed(test_support::command_output(command));
  const PdfFonts& set = *test_support::pdf_fonts();
  for (std::size_t i = 0; i < kPdfFontCount; ++i) {
    std::size_t count = 0;
    ASSERT_TRUE(listed >> count) << i;
    std::vector<bool> mapped(0x110000, false);
    for (std::size_t n = 0; n < count; ++n) {
      unsigned c = 0;
      ASSERT_TRUE(listed >> c);
      mapped.at(c) = true;
    }
    EXPECT_GT(count, 0u) << i;
    std::size_t differences = 0;
    for (char32_t c = 0; c < 0x110000; ++c)
      if (set[i].has_glyph(c) != mapped[c] && differences++ < 5) ADD_FAILURE() << "font " << i << " U+" << std::hex << unsigned(c);
    EXPECT_EQ(differences, 0u) << i;
  }
}

TEST(PdfFonts, ParsedOncePerProcess) {
  const PdfFontsResult& first = load_pdf_fonts();
  const PdfFontsResult& second = load_pdf_fonts();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->get(), second->get());
}

// Any one source that is not a whole font fails the set, whatever the others are.
TEST(PdfFonts, OneBrokenFontFailsTheSet) {
  const std::vector<std::uint8_t> junk(4096, 0x5A);
  const std::span<const std::uint8_t> hebrew = fonts::embedded_font(kFontHebrew);
  const std::pair<std::size_t, std::span<const std::uint8_t>> breakages[] = {
      {0, junk},
      {kFontCjk, {}},
      {kFontEmoji, hebrew.first(64)},  // a table directory whose tables lie past the end
  };
  for (const auto& [index, bytes] : breakages) {
    PdfFontSources sources;
    for (std::size_t i = 0; i < kPdfFontCount; ++i) sources[i] = fonts::embedded_font(i);
    sources[index] = bytes;
    const PdfFontsResult set = PdfFonts::parse(sources);
    ASSERT_FALSE(set.has_value()) << index;
    EXPECT_EQ(set.error().kind(), messages::MessagesError::Kind::PdfFailed);
    EXPECT_EQ(set.error().detail(), kFontsNotShapable);
  }
}

}  // namespace
}  // namespace tarnik::transcript
