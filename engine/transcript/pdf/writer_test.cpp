#include "engine/transcript/pdf/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/message_stores.hpp"
#include "tests/support/pdf_fonts.hpp"
#include "engine/transcript/pdf/layout.hpp"
#include "fonts/embedded_fonts.hpp"

namespace tarnik::transcript {
namespace {

using namespace messages;
using namespace messages::testing;
using test_support::pdf_fonts;

// What poppler reads back, line by line, without the embedding marks it puts around right-to-left
// words (it reorders them itself).
std::vector<std::string> pdftotext_lines(const fs::path& pdf) {
  const CommandResult result = run_command("pdftotext -enc UTF-8 " + pdf.string() + " -");
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> lines;
  std::string line;
  for (char c : result.output + "\n") {
    if (c != '\n') {
      line += c;
      continue;
    }
    for (std::string_view mark : {"\u202B", "\u202C", "\f"})
      for (std::size_t i; (i = line.find(mark)) != std::string::npos;) line.erase(i, mark.size());
    if (!line.empty()) lines.push_back(line);
    line.clear();
  }
  return lines;
}

TEST(PdfDate, ClampsTheYearToFourDigits) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {1704463402, "D:20240105140322Z"},
      {0, "D:19700101000000Z"},
      {253402300799, "D:99991231235959Z"},   // the last second of 9999
      {253402300800, "D:99991231235959Z"},   // 10000-01-01
      {-62167219200, "D:00000101000000Z"},   // 0000-01-01
      {-62198755200, "D:00000101000000Z"},   // in the year -1
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(pdf_date(at(seconds)), text) << seconds;
}

TEST(PdfWriter, RefusesAPageWithoutAUsableSize) {
  const std::pair<float, float> sizes[] = {{0, 841.89f}, {595.28f, -1}, {NAN, 841.89f}, {595.28f, INFINITY}};
  for (const auto& [width, height] : sizes) {
    PdfWriter writer(pdf_fonts());
    const auto page = writer.add_page(width, height);
    ASSERT_FALSE(page) << width << " " << height;
    EXPECT_EQ(page.error().text(), "The PDF could not be made (page size).");
  }
}

// Every line drawn straight through the writer copies back as its text: glyphs that show one
// cluster alone through ToUnicode, the rest (one glyph for two texts, several glyphs for one
// cluster, ligatures) through ActualText.
TEST(PdfWriter, TextCopiesAsWritten) {
  const std::vector<std::string> texts = {
      "\u2764\uFE0F then \u2764 again",  // one glyph, shown for two different texts
      "office fjord affluent",           // ligatures: one glyph for several letters
      "नमस्ते दुनिया कि",              // conjuncts and a vowel sign drawn before its consonant
      "a\u0301\u0302 e\u0301 zalgo",      // stacked marks
      "\U0001F469\u200D\U0001F4BB at work",
      "שלום עולם",
      "مرحبا بالعالم",
      "لا شكرا",                          // lam-alef: one glyph, two letters, right to left
      "你好世界",
  };
  const auto set = pdf_fonts();
  PdfLayout layout{{}, set, 0};
  for (const std::string& text : texts) layout_text(layout, {{{12, kInk, false}, text}}, {}, false, false, 0, 0);
  ASSERT_EQ(layout.lines.size(), texts.size());
  EXPECT_EQ(layout.uncovered, 0u);

  PdfWriter writer(set);
  PdfPage* page = writer.add_page(595.28f, 841.89f).value();
  for (std::size_t i = 0; i < layout.lines.size(); ++i)
    ASSERT_TRUE(draw_pdf_line(*page, *set, layout.lines[i], 50, kTextAreaWidth, 60 + 30 * static_cast<float>(i)));
  const auto bytes = writer.finish({"t", "", "p", "en-GB", at(0)});
  ASSERT_TRUE(bytes) << bytes.error().text();

  TempDir dir;
  const fs::path path = dir.path / "lines.pdf";
  write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  EXPECT_EQ(run_command("qpdf --check " + path.string() + " >/dev/null").status, 0);
  EXPECT_EQ(pdftotext_lines(path), texts);
}

// Character codes are the bundled fonts' glyph ids. A CFF subset keeps each glyph's CID, so the CJK
// face must give every glyph the CID of its own number, under the Adobe-Identity-0 ordering.
TEST(PdfWriter, CjkFaceGivesEachGlyphItsOwnNumberAsCid) {
  TempDir dir;
  write_file(dir.path / "cjk.otf", fonts::embedded_font(kFontCjk));
  const std::string script =
      "import sys\n"
      "from fontTools.ttLib import TTFont\n"
      "top = TTFont(sys.argv[1])['CFF '].cff.topDictIndex[0]\n"
      "assert tuple(top.ROS) == ('Adobe', 'Identity', 0), top.ROS\n"
      "assert all(name == 'cid%05d' % i for i, name in enumerate(top.charset) if i > 0)\n";
  write_file(dir.path / "check.py", std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
  EXPECT_EQ(run_command("/usr/bin/python3 " + (dir.path / "check.py").string() + " " + (dir.path / "cjk.otf").string())
                .status,
            0);
}

}  // namespace
}  // namespace tarnik::transcript
