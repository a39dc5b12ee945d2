/*
 * Lays out small blocks of text with the fonts from pdf_fonts and compares the lines, pieces,
 * widths and glyphs with expected ones. The layout tests call layout_text, mostly through lay, and
 * look at the PdfLayout it fills. The drawing tests pass such a line on to draw_pdf_line with a
 * RecordingPage in place of a real page, then read back the runs it kept. The last test takes its
 * expected glyphs from the hb-shape command, which must be installed, and brings both sides into
 * one sorted form before comparing them.
 */
#include "engine/transcript/pdf/layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pdf_fonts.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

using test_support::pdf_fonts;

// The fields are size, colour and bold. Latin text in kBody is expected in font 0 and in kBold in
// font 1.
const TextStyle kBody{10, kInk, false};
const TextStyle kBold{10, kInk, true};

// Starts from a fresh layout each time, so lines and uncovered count this block alone. There is no
// bar, no space above and no keep_with_next; tests that check those fields call layout_text
// themselves.
PdfLayout lay(const std::vector<StyledRun>& runs, bool force_left_to_right = false, float indent = 0) {
  PdfLayout layout{{}, pdf_fonts(), 0};
  layout_text(layout, runs, {}, false, force_left_to_right, indent, 0);
  return layout;
}

using Pieces = std::vector<std::pair<std::string, int>>;  // text and font, in drawing order

// Keeps text and font only. Neighbours that differ just in style or direction therefore show as
// two entries with the same font, as in {"ab", 0}, {"cd", 0}.
Pieces pieces_of(const PdfLine& line) {
  Pieces out;
  for (const PdfPiece& p : line.pieces) out.emplace_back(p.text, p.font);
  return out;
}

// Owns copies of the text and glyphs, because those in a PdfGlyphRun are views that are valid only
// during the call to show_glyphs.
struct DrawnRun {
  int font;
  float size;
  Rgb colour;
  float x, baseline;
  std::string text;
  std::vector<PdfGlyph> glyphs;
  bool right_to_left;
};

class RecordingPage : public PdfPage {
 public:
  tarnik::Expected<void, MessagesError> show_glyphs(const PdfGlyphRun& run) override {
    // Refuses before recording, so a failed run leaves nothing in runs. While unreadable_font is
    // empty it equals no font, and every run is accepted.
    if (run.font == unreadable_font) return tarnik::unexpected(MessagesError::pdf_failed(std::string(kFontNotReadable)));
    runs.push_back({run.font, run.size, run.colour, run.x, run.baseline, std::string(run.text),
                    {run.glyphs.begin(), run.glyphs.end()}, run.right_to_left});
    return {};
  }
  // Succeeds without a record: a rectangle drawn by the code under test would go unnoticed here.
  tarnik::Expected<void, MessagesError> fill_rect(float, float, float, float, Rgb) override { return {}; }
  std::vector<DrawnRun> runs;
  std::optional<int> unreadable_font;
};

// Which font each user-perceived character takes, seen through the pieces of a one-line block.
TEST(LayoutText, ChoosesFontsPerCluster) {
  // Each case must fit on one line, since only lines[0] is compared. The pieces are listed as
  // drawn, left to right, which for right-to-left text is not the order of the string.
  struct Case {
    const char* name;
    std::vector<StyledRun> runs;
    Pieces pieces;
    std::uint64_t uncovered = 0;
  };
  // In "digits then arabic" the digits are not strong characters, so the Arabic word makes the
  // paragraph right to left and the leading 123 is drawn last, at the right. In "uncovered
  // clusters" the accent belongs to the first U+12000, so three characters count as 2. The bell
  // character stays in the text but is not counted as uncovered.
  const Case cases[] = {
      // Digits and spaces after Arabic stay in the Arabic font; the European number is its own
      // left-to-right run, drawn to the left of the right-to-left word.
      {"arabic then digits", {{kBody, "مرحبا 123"}}, {{"123", 3}, {"مرحبا ", 3}}},
      // At the start of a block the digits have no script font to keep.
      {"digits then arabic", {{kBody, "123 مرحبا"}}, {{"مرحبا", 3}, {" ", 0}, {"123", 0}}},
      {"heart with FE0F", {{kBody, "❤️"}}, {{"❤️", 2}}},
      {"bare heart", {{kBody, "ok ❤"}}, {{"ok ", 0}, {"❤", 2}}},
      {"keycap", {{kBody, "1️⃣"}}, {{"1️⃣", 2}}},
      {"flag", {{kBody, "🇬🇧!"}}, {{"🇬🇧", 2}, {"!", 0}}},
      {"bold chinese", {{kBold, "中文ab"}}, {{"中文", 10}, {"ab", 1}}},
      {"devanagari", {{kBody, "नमस्ते"}}, {{"नमस्ते", 5}}},
      // Counted once per cluster, drawn with the style's font.
      {"uncovered clusters", {{kBold, "\U00012000\u0301\U00012000"}}, {{"\U00012000\u0301\U00012000", 1}}, 2},
      {"control character", {{kBody, "a\u0007b"}}, {{"a\u0007b", 0}}, 0},
      // A dropped mark does not split a piece; runs of equal style join.
      {"dropped mark", {{kBody, "ab\u200Ecd"}}, {{"abcd", 0}}},
      {"equal styles join", {{kBody, "ab"}, {kBody, "cd"}}, {{"abcd", 0}}},
      {"other style splits", {{kBody, "ab"}, {{10, kGrey, false}, "cd"}}, {{"ab", 0}, {"cd", 0}}},
      {"breaks become spaces", {{kBody, "a\nb\tc\u2029d"}}, {{"a b c d", 0}}},
      {"invalid utf-8", {{kBody, "a\xff"}}, {{"a\uFFFD", 0}}},
  };
  for (const Case& c : cases) {
    const PdfLayout layout = lay(c.runs);
    // Stops the whole test on a mismatch, as lines[0] below may not exist; the cases after it are
    // then not run.
    ASSERT_EQ(layout.lines.size(), 1u) << c.name;
    EXPECT_EQ(pieces_of(layout.lines[0]), c.pieces) << c.name;
    EXPECT_EQ(layout.uncovered, c.uncovered) << c.name;
  }
}

TEST(LayoutText, BlocksWithoutPiecesGiveOneEmptyLine) {
  // The second text holds only ignorable direction controls, so it must lay out just as the empty
  // string does.
  for (const char* text : {"", "\u202B\u200F\u2066"}) {
    PdfLayout layout{{}, pdf_fonts(), 0};
    // The second run has no text and a size of NaN. It must not spoil the height, which comes from
    // the 8-point run even when that run is empty too: 8 × 1.38 = 11.04.
    layout_text(layout, {{{8, kGrey, false}, text}, {{NAN, kInk, true}, ""}}, {true, kAccent}, true, false, 8, 6);
    ASSERT_EQ(layout.lines.size(), 1u) << text;
    const PdfLine& line = layout.lines[0];
    EXPECT_TRUE(line.pieces.empty());
    EXPECT_EQ(line.width, 0.0f);
    // Negative zero equals 0.0f, so the line above cannot tell them apart. The sign shows that the
    // width is still the -0.0f that PdfLine starts with; adding a positive zero to it would have
    // cleared the sign.
    EXPECT_TRUE(std::signbit(line.width));
    EXPECT_FLOAT_EQ(line.height, 8 * 1.38f);
    EXPECT_EQ(line.space_before, 6);
    EXPECT_EQ(line.indent, 8);
    EXPECT_TRUE(line.keep_with_next);
    EXPECT_TRUE(line.bar.shown);
    EXPECT_EQ(line.bar.colour, kAccent);
    EXPECT_EQ(layout.uncovered, 0u);
  }
}

// Joins the pieces in drawing order, which gives back the block's text only when it all runs left
// to right, as the URL below does.
std::string joined_text(const PdfLayout& layout) {
  std::string out;
  for (const PdfLine& line : layout.lines)
    for (const PdfPiece& p : line.pieces) out += p.text;
  return out;
}

// A long word without spaces breaks between characters, nothing lost, and every line but a lone
// oversized cluster fits; the block's fields go on its first and last lines only.
TEST(LayoutText, BreaksLongUrlBetweenClusters) {
  std::string url = "https://example.com/";
  for (int i = 0; i < 40; ++i) url += "path" + std::to_string(i) + "/";
  PdfLayout layout{{}, pdf_fonts(), 0};
  layout_text(layout, {{kBody, url}}, {true, kGrey}, true, true, 8, 9);
  // At least two lines are needed, because lines[1] is read after the loop.
  ASSERT_GE(layout.lines.size(), 2u);
  EXPECT_EQ(joined_text(layout), url);
  for (std::size_t i = 0; i < layout.lines.size(); ++i) {
    const PdfLine& line = layout.lines[i];
    // The indent is taken out of the text width: 495.28 − 8 = 487.28 points are left for each
    // line.
    EXPECT_LE(line.width, kTextAreaWidth - 8) << i;
    EXPECT_EQ(line.space_before, i == 0 ? 9 : 0) << i;
    EXPECT_EQ(line.keep_with_next, i + 1 == layout.lines.size()) << i;
    EXPECT_TRUE(line.bar.shown);
  }
  // A line is only ended by a character that would not fit on it.
  const std::string next(1, layout.lines[1].pieces.front().text.front());
  // The next character is measured in a layout of its own. Taking one byte of it is enough because
  // the URL is ASCII, where each byte is a whole character.
  EXPECT_GT(layout.lines[0].width + lay({{kBody, next}}).lines[0].width, kTextAreaWidth - 8);

  // At 600 points one W is wider than the text area. It is still placed on an empty line, as no
  // line could ever hold it, and the second W goes to a line of its own.
  const PdfLayout huge = lay({{{600, kInk, false}, "WW"}});
  ASSERT_EQ(huge.lines.size(), 2u);
  EXPECT_EQ(pieces_of(huge.lines[0]), (Pieces{{"W", 0}}));
  EXPECT_GT(huge.lines[0].width, kTextAreaWidth);
}

// Spaces stay at the end of their line and count in its width.
// Font runs longer than the shaping window are shaped a window at a time, each cut where HarfBuzz
// says breaking changes nothing: the lines must be exactly those of shaping every run whole.
TEST(LayoutText, WindowedShapingGivesTheLinesOfWholeShaping) {
  // The texts are full of places where a careless cut would change the shaping: kerned pairs and
  // ligatures in Latin, joined letters in Arabic, a Devanagari conjunct, and emoji joined by
  // U+200D or followed by a skin tone.
  std::string latin, arabic, mixed;
  for (int i = 0; i < 60; ++i) {
    latin += "AVAST To Wave: office affluent fjord \u201Cquoted\u201D 1,234.50 \u00E9t\u00E9 ";
    arabic += "\u0645\u0631\u062D\u0628\u0627 \u0628\u0643\u0645 \u0644\u0627 \u0641\u064A ";
    mixed += "\u0928\u092E\u0938\u094D\u0924\u0947 \U0001F469\u200D\U0001F467 \U0001F44D\U0001F3FD \u05E9\u05DC\u05D5\u05DD 12 ";
  }
  const std::vector<std::vector<StyledRun>> blocks = {
      {{kBody, latin}}, {{kBody, arabic}}, {{kBody, latin + arabic + mixed}}, {{kBody, latin}, {kBold, latin}}};
  for (const auto& runs : blocks) {
    PdfLayout whole{{}, pdf_fonts(), 0};
    // The largest std::size_t: no run is longer than this window, so every run is shaped whole.
    layout_text_shaping(whole, runs, {}, false, false, 8, 0, std::size_t(-1));
    ASSERT_GT(whole.lines.size(), 5u);
    // The Latin text is 60 × 65 = 3900 bytes, so windows of 16 and 300 cut it many times, while
    // 5000 leaves it in one go.
    for (std::size_t window : {16u, 300u, 5000u}) {
      PdfLayout windowed{{}, pdf_fonts(), 0};
      layout_text_shaping(windowed, runs, {}, false, false, 8, 0, window);
      ASSERT_EQ(windowed.lines.size(), whole.lines.size()) << window;
      for (std::size_t i = 0; i < whole.lines.size(); ++i) {
        const PdfLine& a = whole.lines[i];
        const PdfLine& b = windowed.lines[i];
        // Compared exactly, without a tolerance: even a small difference in width could move a
        // line break.
        EXPECT_EQ(b.width, a.width) << window << " line " << i;
        ASSERT_EQ(b.pieces.size(), a.pieces.size()) << window << " line " << i;
        for (std::size_t k = 0; k < a.pieces.size(); ++k) {
          EXPECT_EQ(b.pieces[k].text, a.pieces[k].text);
          EXPECT_EQ(b.pieces[k].font, a.pieces[k].font);
          EXPECT_EQ(b.pieces[k].width, a.pieces[k].width);
          EXPECT_EQ(b.pieces[k].right_to_left, a.pieces[k].right_to_left);
        }
      }
    }
  }
}

TEST(LayoutText, TrailingSpacesStayAndCount) {
  const float word = lay({{kBody, "word"}}).lines[0].width;
  const float word_spaces = lay({{kBody, "word   "}}).lines[0].width;
  const float space = lay({{kBody, " "}}).lines[0].width;
  EXPECT_GT(space, 0);
  EXPECT_NEAR(word_spaces, word + 3 * space, 1e-4);

  // Room for "word   " and a little more, not for "word   next".
  const float indent = kTextAreaWidth - (word_spaces + 1);
  const PdfLayout wrapped = lay({{kBody, "word   next"}}, false, indent);
  ASSERT_EQ(wrapped.lines.size(), 2u);
  // The break falls after all three spaces, so the next line starts with its word and not with a
  // space.
  EXPECT_EQ(pieces_of(wrapped.lines[0]), (Pieces{{"word   ", 0}}));
  EXPECT_EQ(pieces_of(wrapped.lines[1]), (Pieces{{"next", 0}}));
  EXPECT_FLOAT_EQ(wrapped.lines[0].width, word_spaces);
}

TEST(DrawPdfLine, AlignsRightToLeftParagraphsRight) {
  const auto set = pdf_fonts();
  struct Case {
    const char* name;
    std::vector<StyledRun> runs;
    bool force_left_to_right;
    bool right_to_left;
    Pieces pieces;
  };
  // The forced label begins with an Arabic word, which would otherwise make the paragraph right to
  // left. Its ": " keeps the Arabic font 3 but runs left to right, so it is a separate piece from
  // the word.
  const Case cases[] = {
      {"hebrew", {{kBody, "שלום עולם  "}}, false, true, {{"שלום עולם  ", 4}}},
      // A label forced left to right keeps its paragraph and reorders only the Arabic word.
      {"forced label", {{kBold, "اسم: "}, {kBody, "Ann"}}, true, false, {{"اسم", 3}, {": ", 3}, {"Ann", 0}}},
  };
  for (const Case& c : cases) {
    const PdfLayout layout = lay(c.runs, c.force_left_to_right);
    ASSERT_EQ(layout.lines.size(), 1u) << c.name;
    const PdfLine& line = layout.lines[0];
    EXPECT_EQ(line.right_to_left, c.right_to_left) << c.name;
    EXPECT_EQ(pieces_of(line), c.pieces) << c.name;

    RecordingPage page;
    ASSERT_TRUE(draw_pdf_line(page, *set, line, 50, kTextAreaWidth, 100)) << c.name;
    ASSERT_EQ(page.runs.size(), line.pieces.size()) << c.name;
    // A right-to-left line must end at 50 + 495.28 = 545.28. Its width includes the trailing
    // spaces, which lie at its left end, so the words themselves reach the right edge.
    float x = c.right_to_left ? 50 + kTextAreaWidth - line.width : 50;
    for (std::size_t i = 0; i < page.runs.size(); ++i) {
      EXPECT_FLOAT_EQ(page.runs[i].x, x) << c.name << " " << i;
      EXPECT_EQ(page.runs[i].baseline, 100);
      EXPECT_EQ(page.runs[i].text, line.pieces[i].text);
      EXPECT_EQ(page.runs[i].font, line.pieces[i].font);
      EXPECT_EQ(page.runs[i].right_to_left, line.pieces[i].right_to_left);
      EXPECT_EQ(page.runs[i].size, line.pieces[i].style.size);
      EXPECT_EQ(page.runs[i].colour, kInk);
      // Each piece starts where the laid-out widths before it end, whatever advances the page was
      // given.
      x += line.pieces[i].width;
    }
  }
}

TEST(DrawPdfLine, StopsAtAFontThePageCannotUse) {
  const auto set = pdf_fonts();
  const PdfLayout layout = lay({{kBody, "a ❤ b"}}, true);
  RecordingPage page;
  // The heart is the second piece. The "a " before it is drawn, the heart is refused, and nothing
  // after it may be tried.
  page.unreadable_font = kFontEmoji;
  const auto drawn = draw_pdf_line(page, *set, layout.lines[0], 50, kTextAreaWidth, 100);
  ASSERT_FALSE(drawn);
  EXPECT_EQ(drawn.error().text(), "The PDF could not be made (a bundled font could not be read).");
  ASSERT_EQ(page.runs.size(), 1u);
  EXPECT_EQ(page.runs[0].text, "a ");
}

// ---- Shaping checked against HarfBuzz's own command-line shaper ----------------------------------

struct OracleGlyph {
  std::uint32_t id;
  std::size_t cluster;
  int dx, dy, ax;
};

// Shapes the text with the font's own bytes, both passed through files in a temporary directory.
// Glyphs come back in drawing order, with distances in font units.
std::vector<OracleGlyph> hb_shape(const PdfFont& font, std::string_view text, bool right_to_left) {
  test_support::TempDir dir;
  test_support::write_file(dir.path / "font", font.bytes());
  test_support::write_file(dir.path / "text", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // Glyph names are turned off so that "g" is a number, and clusters are asked for as UTF-8 byte
  // offsets so that they can be compared with text_begin. The direction is given so that hb-shape
  // does not guess it.
  const std::string command = "hb-shape --output-format=json --no-glyph-names --utf8-clusters --direction=" +
                              std::string(right_to_left ? "rtl" : "ltr") + " --text-file=" +
                              (dir.path / "text").string() + " " + (dir.path / "font").string();
  std::vector<OracleGlyph> glyphs;
  for (const auto& g : nlohmann::json::parse(test_support::command_output(command)))
    glyphs.push_back({g["g"].get<std::uint32_t>(), g["cl"].get<std::size_t>(), g["dx"].get<int>(), g["dy"].get<int>(),
                      g["ax"].get<int>()});
  return glyphs;
}

// (text range, glyph, where it is drawn, its rise), in font units from the run's start.
using Placed = std::tuple<std::size_t, std::size_t, std::uint32_t, long, long>;

// hb-shape gives only where a cluster starts, so its end is taken from the next higher start, or
// from the text's size for the last. With starts 0, 0, 6 in 9 bytes, the first two glyphs get [0,
// 6) and the third [6, 9).
std::vector<Placed> placed_by_oracle(const std::vector<OracleGlyph>& glyphs, std::size_t text_size) {
  std::vector<std::size_t> clusters;
  for (const auto& g : glyphs) clusters.push_back(g.cluster);
  // Needed for the search below: in right-to-left text the glyphs come with falling cluster
  // offsets.
  std::sort(clusters.begin(), clusters.end());
  std::vector<Placed> out;
  long pen = 0;
  for (const auto& g : glyphs) {
    const auto next = std::upper_bound(clusters.begin(), clusters.end(), g.cluster);
    out.emplace_back(g.cluster, next == clusters.end() ? text_size : *next, g.id, pen + g.dx, g.dy);
    pen += g.ax;
  }
  // Order is dropped on purpose, since drawing may put the glyphs of a cluster in another order.
  // Each entry holds the glyph's absolute place, so a glyph that moved on the page still shows as
  // a difference.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Placed> placed_by_draw(const DrawnRun& run, unsigned upem) {
  std::vector<Placed> out;
  double pen = 0;
  for (const PdfGlyph& g : run.glyphs) {
    // Turns ems back into whole font units: a pen at 0.5 em with 1000 units per em gives 500.
    // Rounding takes up the small error of the float advances.
    out.emplace_back(g.text_begin, g.text_end, g.id, std::lround((pen + g.x_offset) * upem), std::lround(g.y_offset * upem));
    pen += g.advance;
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DrawPdfLine, ShapesAsHarfBuzzDoes) {
  const auto set = pdf_fonts();
  struct Case {
    std::string text;
    int font;
    float size;
  };
  const Case cases[] = {
      {"office affluent fjord", kFontSans, 10},
      {"بِسْمِ اللهِ", kFontNaskhArabic, 10},
      {"नमस्ते दुनिया", kFontDevanagari, 12},
      {"தமிழ்", kFontTamil, 9.5},
      {"汉字排版", kFontCjk, 8.5},
      {"👍🏽❤️", kFontEmoji, 17},
  };
  for (const Case& c : cases) {
    const PdfLayout layout = lay({{{c.size, kInk, false}, c.text}});
    ASSERT_EQ(layout.lines.size(), 1u) << c.text;
    // One piece with the unchanged text means the oracle can be given the same string and a single
    // font.
    ASSERT_EQ(pieces_of(layout.lines[0]), (Pieces{{c.text, c.font}}));
    const PdfPiece& piece = layout.lines[0].pieces[0];
    const PdfFont& font = (*set)[c.font];
    const std::vector<OracleGlyph> oracle = hb_shape(font, c.text, piece.right_to_left);
    ASSERT_FALSE(oracle.empty()) << c.text;

    long advance = 0;
    for (const auto& g : oracle) advance += g.ax;
    // Font units become points through the em: 5000 units at 1000 per em and size 10 make 50
    // points.
    EXPECT_NEAR(piece.width, static_cast<float>(advance) / static_cast<float>(font.units_per_em()) * c.size, 1e-3) << c.text;

    RecordingPage page;
    ASSERT_TRUE(draw_pdf_line(page, *set, layout.lines[0], 50, kTextAreaWidth, 100));
    ASSERT_EQ(page.runs.size(), 1u);
    EXPECT_EQ(placed_by_draw(page.runs[0], font.units_per_em()), placed_by_oracle(oracle, c.text.size())) << c.text;

    // Within a cluster, a glyph with an advance comes first, so copied text starts with its base.
    const auto& glyphs = page.runs[0].glyphs;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      // Goes on only at the first glyph of a cluster; the inner loop then looks through the rest
      // of it.
      if (i > 0 && glyphs[i - 1].text_begin == glyphs[i].text_begin) continue;
      bool any = false;
      for (std::size_t j = i; j < glyphs.size() && glyphs[j].text_begin == glyphs[i].text_begin; ++j)
        any = any || glyphs[j].advance != 0;
      // A cluster whose glyphs all have no advance is exempt. Advances of 0.5 then 0 pass, and 0
      // then 0.5 fail.
      if (any) {
        EXPECT_NE(glyphs[i].advance, 0) << c.text << " glyph " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tarnik::transcript
