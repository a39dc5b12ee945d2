#include "engine/transcript/pdf/layout.hpp"

#include <hb.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/ubidi.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <optional>

#include "engine/core/utf8.hpp"
#include "engine/messages/text.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

constexpr float kLineHeightFactor = 1.38f;

// ---- Characters ----------------------------------------------------------------------------------

// Decodes UTF-8, reading each invalid sequence as U+FFFD.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  for (const core::CodePoint& c : core::code_points(text)) f(c.value);
}

template <class P>
bool all_code_points(std::string_view text, P&& p) {
  bool all = true;
  for_each_code_point(text, [&](char32_t c) { all = all && p(c); });
  return all;
}

template <class P>
bool any_code_point(std::string_view text, P&& p) {
  return !all_code_points(text, [&](char32_t c) { return !p(c); });
}

bool is_directional_format(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters that take the font of the script around them: spaces, digits, punctuation.
bool is_neutral(char32_t c) {
  return is_unicode_space(c) || (c >= '0' && c <= '9') || (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E) || (c >= 0x2000 && c <= 0x206F) || is_ignorable_char(c);
}

// Characters that ask for the emoji font first.
bool is_emoji_trigger(char32_t c) {
  return c == 0x200D || c == 0x20E3 || c == 0xFE0F || (c >= 0x2600 && c <= 0x27BF) || c >= 0x1F000;
}

// Characters that would split the block into several paragraphs, or are tabs.
bool becomes_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x85: case 0x2029:
      return true;
    default:
      return false;
  }
}

bool is_all_spaces(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == ' '; });
}

std::uint8_t style_font(const TextStyle& style) { return style.bold ? kFontSansBold : kFontSans; }

// ---- The block's text ----------------------------------------------------------------------------

struct RunRange {
  std::size_t begin, end;  // bytes of the block text
  TextStyle style;
};

// The block text in UTF-8 (our offsets, HarfBuzz's clusters) and UTF-16 (ICU's bidi), with the
// mapping between the two.
struct BlockText {
  std::string text;                    // valid UTF-8
  std::u16string utf16;
  std::vector<std::size_t> utf16_at;   // per byte, and one past the end: UTF-16 index of its character
  std::vector<std::size_t> byte_at;    // per UTF-16 unit, and one past the end: byte of its character
  std::vector<RunRange> runs;
};

BlockText block_text(const std::vector<StyledRun>& runs) {
  BlockText block;
  for (const StyledRun& run : runs) {
    const std::size_t begin = block.text.size();
    for_each_code_point(run.text, [&](char32_t c) {
      if (becomes_space(c)) c = U' ';
      const std::size_t at = block.text.size();
      core::append_utf8(block.text, c);
      block.utf16_at.resize(block.text.size(), block.utf16.size());
      block.byte_at.push_back(at);
      if (c > 0xFFFF) {
        block.utf16.push_back(static_cast<char16_t>(U16_LEAD(c)));
        block.utf16.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        block.byte_at.push_back(at);
      } else {
        block.utf16.push_back(static_cast<char16_t>(c));
      }
    });
    block.runs.push_back({begin, block.text.size(), run.style});
  }
  block.utf16_at.push_back(block.utf16.size());
  block.byte_at.push_back(block.text.size());
  return block;
}

// ---- Bidirectional levels ------------------------------------------------------------------------

struct VisualRun {
  std::size_t begin, end;  // bytes of the block text
  bool right_to_left;
};

// The paragraph's levels from ICU's bidirectional algorithm, and the visual runs of a line. When
// ICU cannot take the text (over 2^31 UTF-16 units, or out of memory) the whole block is read as
// left to right.
class Bidi {
 public:
  Bidi(const BlockText& block, bool force_left_to_right) : block_(block) {
    UErrorCode error = U_ZERO_ERROR;
    if (block.utf16.size() > static_cast<std::size_t>(INT32_MAX)) return;
    paragraph_ = ubidi_openSized(0, 0, &error);
    ubidi_setPara(paragraph_, block.utf16.data(), static_cast<std::int32_t>(block.utf16.size()),
                  force_left_to_right ? 0 : UBIDI_DEFAULT_LTR, nullptr, &error);
    const UBiDiLevel* levels = U_SUCCESS(error) ? ubidi_getLevels(paragraph_, &error) : nullptr;
    if (U_FAILURE(error) || levels == nullptr) {
      ubidi_close(paragraph_);
      paragraph_ = nullptr;
      return;
    }
    levels_.assign(levels, levels + block.utf16.size());
    paragraph_level_ = ubidi_getParaLevel(paragraph_);
  }
  ~Bidi() { ubidi_close(paragraph_); }
  Bidi(const Bidi&) = delete;
  Bidi& operator=(const Bidi&) = delete;

  bool right_to_left() const { return paragraph_level_ & 1; }

  bool right_to_left_at(std::size_t byte) const {
    return !levels_.empty() && (levels_[block_.utf16_at[byte]] & 1);
  }

  // The runs of the line [begin, end) in visual order, after the line rules L1 and L2.
  std::vector<VisualRun> visual_runs(std::size_t begin, std::size_t end) const {
    const std::vector<VisualRun> flat = {{begin, end, false}};
    if (paragraph_ == nullptr) return flat;
    const auto first = static_cast<std::int32_t>(block_.utf16_at[begin]);
    const auto limit = static_cast<std::int32_t>(block_.utf16_at[end]);
    UErrorCode error = U_ZERO_ERROR;
    UBiDi* line = ubidi_openSized(0, 0, &error);
    ubidi_setLine(paragraph_, first, limit, line, &error);
    const std::int32_t count = U_SUCCESS(error) ? ubidi_countRuns(line, &error) : 0;
    std::vector<VisualRun> runs;
    for (std::int32_t i = 0; U_SUCCESS(error) && i < count; ++i) {
      std::int32_t start = 0, length = 0;
      const UBiDiDirection direction = ubidi_getVisualRun(line, i, &start, &length);
      const auto from = static_cast<std::size_t>(first) + static_cast<std::size_t>(start);
      runs.push_back({block_.byte_at[from], block_.byte_at[from + static_cast<std::size_t>(length)],
                      direction == UBIDI_RTL});
    }
    ubidi_close(line);
    return U_SUCCESS(error) ? runs : flat;
  }

 private:
  const BlockText& block_;
  UBiDi* paragraph_ = nullptr;
  std::vector<UBiDiLevel> levels_;
  UBiDiLevel paragraph_level_ = 0;
};

// ---- Grapheme clusters ---------------------------------------------------------------------------

icu::BreakIterator* grapheme_breaker() {
  thread_local std::unique_ptr<icu::BreakIterator> breaker = [] {
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), error));
    return U_SUCCESS(error) ? std::move(made) : nullptr;
  }();
  return breaker.get();
}

// The boundaries of the extended grapheme clusters of text, from 0 to its size, ascending. Where
// ICU's break rules cannot serve (they count in 32 bits) every code point is a cluster.
std::vector<std::size_t> cluster_boundaries(std::string_view text) {
  std::vector<std::size_t> bounds;
  icu::BreakIterator* breaker = text.size() <= static_cast<std::size_t>(INT32_MAX) ? grapheme_breaker() : nullptr;
  UErrorCode error = U_ZERO_ERROR;
  UText utext = UTEXT_INITIALIZER;
  if (breaker != nullptr) {
    utext_openUTF8(&utext, text.data(), static_cast<std::int64_t>(text.size()), &error);
    breaker->setText(&utext, error);
  }
  bool ascending = true;
  if (breaker != nullptr && U_SUCCESS(error)) {
    for (std::int32_t at = breaker->first(); at != icu::BreakIterator::DONE && ascending; at = breaker->next()) {
      ascending = at >= 0 && (bounds.empty() || static_cast<std::size_t>(at) > bounds.back());
      bounds.push_back(static_cast<std::size_t>(at));
    }
  }
  utext_close(&utext);
  if (!ascending || bounds.size() < 2 || bounds.front() != 0 || bounds.back() != text.size()) {
    bounds.clear();
    std::int64_t i = 0;
    const auto length = static_cast<std::int64_t>(text.size());
    while (i < length) {
      bounds.push_back(static_cast<std::size_t>(i));
      U8_FWD_1(text.data(), i, length);
    }
    bounds.push_back(text.size());
  }
  return bounds;
}

// ---- Font choice ---------------------------------------------------------------------------------

// The first font that covers the cluster, in the order the cluster asks for: the emoji font first
// when it holds an emoji character, else the style's font first; the script fonts in index order
// between. None when no font covers it.
std::optional<std::uint8_t> first_covering_font(const PdfFonts& fonts, std::string_view cluster,
                                                const TextStyle& style) {
  const bool emoji = any_code_point(cluster, is_emoji_trigger);
  std::array<std::uint8_t, 2 + kLastScriptFont - kFirstScriptFont + 1> order;
  std::size_t n = 0;
  order[n++] = emoji ? std::uint8_t{kFontEmoji} : style_font(style);
  for (std::uint8_t font = kFirstScriptFont; font <= kLastScriptFont; ++font) order[n++] = font;
  order[n++] = emoji ? style_font(style) : std::uint8_t{kFontEmoji};
  for (std::uint8_t font : order)
    if (font_covers_cluster(fonts, font, cluster)) return font;
  return std::nullopt;
}

// A stretch of the block drawn with one font, style and direction.
struct FontRun {
  std::size_t begin, end;
  std::uint8_t font;
  TextStyle style;
  bool right_to_left;
};

struct FontChoice {
  std::vector<FontRun> runs;
  std::vector<bool> dropped;  // per byte: part of a cluster of directional formatting characters only
  std::uint64_t uncovered = 0;
};

FontChoice choose_fonts(const PdfFonts& fonts, const BlockText& block, const Bidi& bidi) {
  FontChoice choice;
  choice.dropped.assign(block.text.size(), false);
  std::optional<std::uint8_t> previous;
  for (const RunRange& run : block.runs) {
    const std::string_view text = std::string_view(block.text).substr(run.begin, run.end - run.begin);
    if (text.empty()) continue;
    const std::vector<std::size_t> bounds = cluster_boundaries(text);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      const std::size_t begin = run.begin + bounds[i], end = run.begin + bounds[i + 1];
      const std::string_view cluster = std::string_view(block.text).substr(begin, end - begin);
      if (all_code_points(cluster, is_directional_format)) {
        std::fill(choice.dropped.begin() + static_cast<std::ptrdiff_t>(begin),
                  choice.dropped.begin() + static_cast<std::ptrdiff_t>(end), true);
        continue;
      }
      std::uint8_t font;
      if (previous && *previous >= kFirstScriptFont && *previous <= kLastScriptFont &&
          all_code_points(cluster, is_neutral) && font_covers_cluster(fonts, *previous, cluster)) {
        font = *previous;
      } else if (auto covering = first_covering_font(fonts, cluster, run.style)) {
        font = *covering;
      } else {
        font = style_font(run.style);
        if (!all_code_points(cluster, [](char32_t c) { return is_control(c) || is_ignorable_char(c); }))
          ++choice.uncovered;
      }
      previous = font;

      const bool right_to_left = bidi.right_to_left_at(begin);
      if (!choice.runs.empty()) {
        FontRun& last = choice.runs.back();
        if (last.font == font && last.style == run.style && last.right_to_left == right_to_left && last.end == begin) {
          last.end = end;
          continue;
        }
      }
      choice.runs.push_back({begin, end, font, run.style, right_to_left});
    }
  }
  return choice;
}

// ---- Shaping -------------------------------------------------------------------------------------

struct ShapedGlyph {
  std::uint32_t id;
  std::size_t cluster;  // byte offset in the shaped text
  std::int32_t x_advance, x_offset, y_offset;  // font units
};

// Shapes text with the font's default features, right to left or left to right, script and
// language guessed from the text. Nothing when HarfBuzz cannot take the text.
std::vector<ShapedGlyph> shape(const PdfFont& font, std::string_view text, bool right_to_left) {
  std::vector<ShapedGlyph> glyphs;
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return glyphs;
  hb_buffer_t* buffer = hb_buffer_create();
  const int length = static_cast<int>(text.size());
  hb_buffer_add_utf8(buffer, text.data(), length, 0, length);
  hb_buffer_set_direction(buffer, right_to_left ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(font.font(), buffer, nullptr, 0);
  if (hb_buffer_allocation_successful(buffer)) {
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, nullptr);
    glyphs.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      if (infos[i].cluster >= text.size()) continue;
      glyphs.push_back({infos[i].codepoint, infos[i].cluster, positions[i].x_advance, positions[i].x_offset,
                        positions[i].y_offset});
    }
  }
  hb_buffer_destroy(buffer);
  return glyphs;
}

// The cluster values of the glyphs, ascending, without repeats.
std::vector<std::size_t> sorted_clusters(const std::vector<ShapedGlyph>& glyphs) {
  std::vector<std::size_t> clusters;
  clusters.reserve(glyphs.size());
  for (const ShapedGlyph& g : glyphs) clusters.push_back(g.cluster);
  std::sort(clusters.begin(), clusters.end());
  clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
  return clusters;
}

float points(std::int64_t units, unsigned units_per_em, float size) {
  return static_cast<float>(units) / static_cast<float>(units_per_em) * size;
}

// ---- Measuring and line breaking -----------------------------------------------------------------

struct Segment {
  std::size_t begin, end;  // bytes of the block text
  float width;
  TextStyle style;
  std::uint8_t font;
  bool right_to_left;
};

// Cuts the font run at the shaper's cluster offsets; a segment's width is the sum of the advances of
// the glyphs of its cluster. Several characters shaped into one glyph make one segment.
void measure(const PdfFonts& fonts, std::string_view block, const FontRun& run, std::vector<Segment>& out) {
  const PdfFont& font = fonts[run.font];
  const std::string_view text = block.substr(run.begin, run.end - run.begin);
  const std::vector<ShapedGlyph> glyphs = shape(font, text, run.right_to_left);
  const std::vector<std::size_t> clusters = sorted_clusters(glyphs);
  if (clusters.empty()) {
    out.push_back({run.begin, run.end, 0.0f, run.style, run.font, run.right_to_left});
    return;
  }
  std::vector<float> widths(clusters.size(), 0.0f);
  for (const ShapedGlyph& g : glyphs) {
    const auto at = std::lower_bound(clusters.begin(), clusters.end(), g.cluster) - clusters.begin();
    widths[static_cast<std::size_t>(at)] += points(g.x_advance, font.units_per_em(), run.style.size);
  }
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const std::size_t begin = i == 0 ? 0 : clusters[i];
    const std::size_t end = i + 1 == clusters.size() ? text.size() : clusters[i + 1];
    out.push_back({run.begin + begin, run.begin + end, widths[i], run.style, run.font, run.right_to_left});
  }
}

// Lines as ranges of segments [first, end).
struct LineRange {
  std::size_t first, end;
};

// Greedy breaking: a segment that does not fit moves to a new line together with what follows the
// line's last space; spaces stay at the end of their line and are never dropped.
std::vector<LineRange> break_lines(std::string_view block, const std::vector<Segment>& segments, float available) {
  std::vector<LineRange> lines = {{0, 0}};
  float width = 0;
  std::optional<std::size_t> last_break;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    const bool spaces = is_all_spaces(block.substr(segment.begin, segment.end - segment.begin));
    LineRange& line = lines.back();
    if (width + segment.width > available && !spaces && line.end > line.first) {
      if (last_break) {
        const std::size_t moved_from = *last_break + 1;
        width = 0;
        for (std::size_t j = moved_from; j < line.end; ++j) width += segments[j].width;
        line.end = moved_from;
        lines.push_back({moved_from, i});
      } else {
        width = 0;
        lines.push_back({i, i});
      }
      last_break.reset();
    }
    lines.back().end = i + 1;
    width += segment.width;
    if (spaces) last_break = i;
  }
  return lines;
}

bool only_dropped_between(const std::vector<bool>& dropped, std::size_t from, std::size_t to) {
  if (from > to) return false;
  return std::all_of(dropped.begin() + static_cast<std::ptrdiff_t>(from), dropped.begin() + static_cast<std::ptrdiff_t>(to),
                     [](bool d) { return d; });
}

// The line's pieces in drawing order: per visual run, its segments joined where font, style and
// direction agree and nothing but dropped characters lies between; a right-to-left run's pieces
// reversed.
std::vector<PdfPiece> line_pieces(const BlockText& block, const Bidi& bidi, const FontChoice& choice,
                                  const std::vector<Segment>& segments, LineRange range) {
  std::vector<PdfPiece> pieces;
  if (range.first == range.end) return pieces;
  for (const VisualRun& run : bidi.visual_runs(segments[range.first].begin, segments[range.end - 1].end)) {
    const std::size_t run_first = pieces.size();
    for (std::size_t i = range.first; i < range.end; ++i) {
      const Segment& segment = segments[i];
      if (segment.begin < run.begin || segment.begin >= run.end) continue;
      const std::string_view text = std::string_view(block.text).substr(segment.begin, segment.end - segment.begin);
      if (pieces.size() > run_first) {
        PdfPiece& last = pieces.back();
        if (last.font == segment.font && last.style == segment.style && last.right_to_left == segment.right_to_left &&
            only_dropped_between(choice.dropped, last.source_end, segment.begin)) {
          last.text += text;
          last.width += segment.width;
          last.source_end = segment.end;
          continue;
        }
      }
      pieces.push_back({std::string(text), segment.style, segment.font, segment.right_to_left, segment.width, segment.end});
    }
    if (run.right_to_left) std::reverse(pieces.begin() + static_cast<std::ptrdiff_t>(run_first), pieces.end());
  }
  return pieces;
}

// ---- Drawing -------------------------------------------------------------------------------------

// The glyphs of a shaped piece with their text ranges. Within a cluster whose first glyphs have no
// advance (marks shaped ahead of their base, as right-to-left text gives them), the first glyph with
// an advance is moved to the front and the offsets are made anew so that every glyph stays where it
// was: a PDF reader then meets the base character first when the text is copied.
std::vector<PdfGlyph> positioned_glyphs(std::vector<ShapedGlyph> shaped, unsigned units_per_em, std::size_t text_size) {
  for (std::size_t i = 0; i < shaped.size();) {
    std::size_t j = i;
    while (j < shaped.size() && shaped[j].cluster == shaped[i].cluster) ++j;
    const auto lead = std::find_if(shaped.begin() + static_cast<std::ptrdiff_t>(i), shaped.begin() + static_cast<std::ptrdiff_t>(j),
                                   [](const ShapedGlyph& g) { return g.x_advance != 0; });
    if (shaped[i].x_advance == 0 && lead != shaped.begin() + static_cast<std::ptrdiff_t>(j)) {
      std::vector<std::int64_t> placed;  // where each glyph is drawn, from the cluster's pen start
      std::int64_t pen = 0;
      for (std::size_t k = i; k < j; ++k) {
        placed.push_back(pen + shaped[k].x_offset);
        pen += shaped[k].x_advance;
      }
      const std::size_t lead_at = static_cast<std::size_t>(lead - shaped.begin());
      std::rotate(placed.begin(), placed.begin() + static_cast<std::ptrdiff_t>(lead_at - i),
                  placed.begin() + static_cast<std::ptrdiff_t>(lead_at - i + 1));
      std::rotate(shaped.begin() + static_cast<std::ptrdiff_t>(i), lead, lead + 1);
      pen = 0;
      for (std::size_t k = i; k < j; ++k) {
        shaped[k].x_offset = static_cast<std::int32_t>(placed[k - i] - pen);
        pen += shaped[k].x_advance;
      }
    }
    i = j;
  }

  const std::vector<std::size_t> clusters = sorted_clusters(shaped);
  const float em = static_cast<float>(units_per_em);
  std::vector<PdfGlyph> glyphs;
  glyphs.reserve(shaped.size());
  for (const ShapedGlyph& g : shaped) {
    const auto next = std::upper_bound(clusters.begin(), clusters.end(), g.cluster);
    glyphs.push_back({g.id, static_cast<float>(g.x_advance) / em, static_cast<float>(g.x_offset) / em,
                      static_cast<float>(g.y_offset) / em, g.cluster, next == clusters.end() ? text_size : *next});
  }
  return glyphs;
}

}  // namespace

bool is_ignorable_char(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFE0E || c == 0xFE0F || (c >= 0xE0020 && c <= 0xE007F);
}

bool font_covers_cluster(const PdfFonts& fonts, std::size_t font, std::string_view cluster) {
  if (font >= fonts.size()) return false;
  return all_code_points(cluster, [&](char32_t c) { return is_ignorable_char(c) || fonts[font].has_glyph(c); });
}

void layout_text(PdfLayout& layout, const std::vector<StyledRun>& runs, MessageBar bar, bool keep_with_next,
                 bool force_left_to_right, float indent, float space_before) {
  const BlockText block = block_text(runs);

  float largest = 0;
  for (const StyledRun& run : runs)
    if (!std::isnan(run.style.size)) largest = std::max(largest, run.style.size);
  const float height = largest * kLineHeightFactor;

  if (block.text.empty() || !layout.fonts) {
    layout.lines.push_back({{}, bar, -0.0f, indent, height, space_before, false, keep_with_next});
    return;
  }
  const PdfFonts& fonts = *layout.fonts;

  const Bidi bidi(block, force_left_to_right);
  FontChoice choice = choose_fonts(fonts, block, bidi);
  layout.uncovered += choice.uncovered;

  std::vector<Segment> segments;
  for (const FontRun& run : choice.runs) measure(fonts, block.text, run, segments);

  const std::vector<LineRange> ranges = break_lines(block.text, segments, kTextAreaWidth - indent);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    PdfLine line;
    line.pieces = line_pieces(block, bidi, choice, segments, ranges[i]);
    line.bar = bar;
    line.width = -0.0f;
    for (const PdfPiece& piece : line.pieces) line.width += piece.width;
    line.indent = indent;
    line.height = height;
    line.space_before = i == 0 ? space_before : 0.0f;
    line.right_to_left = bidi.right_to_left();
    line.keep_with_next = i + 1 == ranges.size() && keep_with_next;
    layout.lines.push_back(std::move(line));
  }
}

tarnik::Expected<void, MessagesError> draw_pdf_line(PdfPage& page, const PdfFonts& fonts, const PdfLine& line,
                                                    float x, float width, float baseline) {
  if (line.right_to_left && width - line.width > 0) x += width - line.width;
  for (const PdfPiece& piece : line.pieces) {
    if (piece.text.empty()) continue;
    if (piece.font >= fonts.size()) return tarnik::unexpected(MessagesError::pdf_failed(std::string(kFontNotReadable)));
    const PdfFont& font = fonts[piece.font];
    const std::vector<PdfGlyph> glyphs =
        positioned_glyphs(shape(font, piece.text, piece.right_to_left), font.units_per_em(), piece.text.size());
    TRY_VOID(page.show_glyphs(
        {piece.font, piece.style.size, piece.style.colour, x, baseline, piece.text, glyphs, piece.right_to_left}));
    x += piece.width;
  }
  return {};
}

}  // namespace tarnik::transcript
