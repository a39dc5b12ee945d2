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
#include <functional>
#include <optional>

#include "engine/core/utf8.hpp"
#include "engine/messages/text.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

constexpr float kLineHeightFactor = 1.38f;
// The longest font run shaped at once; a longer one is shaped a window of this many bytes at a time.
constexpr std::size_t kShapeWindow = 64 * 1024;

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

// The block text in UTF-8 (our offsets, HarfBuzz's clusters) and UTF-16 (ICU's bidi). Offsets are
// carried from one to the other by cursors that only move forward, so a long block costs no table
// per byte.
struct BlockText {
  std::string text;  // valid UTF-8
  std::u16string utf16;
  std::vector<RunRange> runs;
};

// Unfinished once `stop` has seen the stop.
BlockText block_text(const std::vector<StyledRun>& runs, StopPacer* stop) {
  BlockText block;
  for (const StyledRun& run : runs) {
    const std::size_t begin = block.text.size();
    for (const core::CodePoint& point : core::code_points(run.text)) {
      if (stop && stop->after(1)) return block;
      char32_t c = point.value;
      if (becomes_space(c)) c = U' ';
      core::append_utf8(block.text, c);
      if (c > 0xFFFF) {
        block.utf16.push_back(static_cast<char16_t>(U16_LEAD(c)));
        block.utf16.push_back(static_cast<char16_t>(U16_TRAIL(c)));
      } else {
        block.utf16.push_back(static_cast<char16_t>(c));
      }
    }
    block.runs.push_back({begin, block.text.size(), run.style});
  }
  return block;
}

// The UTF-16 index of a byte of the block text (the start of a character, or its end), found by
// walking forward from the last byte asked for; asking for an earlier byte starts again from 0.
class Utf16Cursor {
 public:
  explicit Utf16Cursor(std::string_view text) : text_(text) {}
  std::size_t at(std::size_t byte) {
    if (byte < byte_) byte_ = unit_ = 0;
    while (byte_ < byte) {
      const auto lead = static_cast<unsigned char>(text_[byte_]);
      const std::size_t size = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      byte_ += size;
      unit_ += size == 4 ? 2 : 1;
    }
    return unit_;
  }

 private:
  std::string_view text_;
  std::size_t byte_ = 0, unit_ = 0;
};

// ---- Bidirectional levels ------------------------------------------------------------------------

struct VisualRun {
  std::size_t begin, end;  // bytes of the block text
  bool right_to_left;
};

// The paragraph's levels from ICU's bidirectional algorithm, and the visual runs of a line. When
// ICU cannot take the text (over 2^31 UTF-16 units, or out of memory) the whole block is read as
// left to right. Levels are asked for in increasing byte order, and so are lines.
class Bidi {
 public:
  Bidi(const BlockText& block, bool force_left_to_right)
      : block_(block), level_cursor_(block.text), line_cursor_(block.text) {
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
    levels_ = levels;
    paragraph_level_ = ubidi_getParaLevel(paragraph_);
  }
  ~Bidi() { ubidi_close(paragraph_); }
  Bidi(const Bidi&) = delete;
  Bidi& operator=(const Bidi&) = delete;

  bool right_to_left() const { return paragraph_level_ & 1; }

  bool right_to_left_at(std::size_t byte) {
    return levels_ != nullptr && block_.utf16.size() > 0 && (levels_[level_cursor_.at(byte)] & 1);
  }

  // The runs of the line [begin, end) in visual order, after the line rules L1 and L2.
  std::vector<VisualRun> visual_runs(std::size_t begin, std::size_t end) {
    const std::vector<VisualRun> flat = {{begin, end, false}};
    if (paragraph_ == nullptr) return flat;
    const auto first = static_cast<std::int32_t>(line_cursor_.at(begin));
    const auto limit = static_cast<std::int32_t>(line_cursor_.at(end));
    // The byte of each UTF-16 unit of the line, and of its end.
    std::vector<std::size_t> byte_at;
    byte_at.reserve(static_cast<std::size_t>(limit - first) + 1);
    for (std::size_t at = begin; at < end;) {
      const auto lead = static_cast<unsigned char>(block_.text[at]);
      const std::size_t size = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      byte_at.push_back(at);
      if (size == 4) byte_at.push_back(at);
      at += size;
    }
    byte_at.push_back(end);
    UErrorCode error = U_ZERO_ERROR;
    UBiDi* line = ubidi_openSized(0, 0, &error);
    ubidi_setLine(paragraph_, first, limit, line, &error);
    const std::int32_t count = U_SUCCESS(error) ? ubidi_countRuns(line, &error) : 0;
    std::vector<VisualRun> runs;
    for (std::int32_t i = 0; U_SUCCESS(error) && i < count; ++i) {
      std::int32_t start = 0, length = 0;
      const UBiDiDirection direction = ubidi_getVisualRun(line, i, &start, &length);
      const auto from = static_cast<std::size_t>(start);
      runs.push_back({byte_at[from], byte_at[from + static_cast<std::size_t>(length)], direction == UBIDI_RTL});
    }
    ubidi_close(line);
    return U_SUCCESS(error) ? runs : flat;
  }

 private:
  const BlockText& block_;
  UBiDi* paragraph_ = nullptr;
  const UBiDiLevel* levels_ = nullptr;  // ICU's, one per UTF-16 unit, valid while paragraph_ is open
  UBiDiLevel paragraph_level_ = 0;
  Utf16Cursor level_cursor_, line_cursor_;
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

// The extended grapheme clusters of a text, one after the other from its start. Where ICU's break
// rules cannot serve (they count in 32 bits) every code point is a cluster.
class ClusterCursor {
 public:
  explicit ClusterCursor(std::string_view text) : text_(text) {
    breaker_ = text.size() <= static_cast<std::size_t>(INT32_MAX) ? grapheme_breaker() : nullptr;
    if (breaker_ == nullptr) return;
    UErrorCode error = U_ZERO_ERROR;
    utext_openUTF8(&utext_, text.data(), static_cast<std::int64_t>(text.size()), &error);
    breaker_->setText(&utext_, error);
    if (U_FAILURE(error) || breaker_->first() != 0) breaker_ = nullptr;
  }
  ~ClusterCursor() { utext_close(&utext_); }
  ClusterCursor(const ClusterCursor&) = delete;
  ClusterCursor& operator=(const ClusterCursor&) = delete;

  // The end of the cluster that starts at `at`, the end of the previous one (below the text's size).
  std::size_t end_of(std::size_t at) {
    if (breaker_ != nullptr) {
      const std::int32_t next = breaker_->next();
      if (next != icu::BreakIterator::DONE && next > 0 && static_cast<std::size_t>(next) > at &&
          static_cast<std::size_t>(next) <= text_.size())
        return static_cast<std::size_t>(next);
      breaker_ = nullptr;  // ICU cannot go on: code points from here
    }
    auto i = static_cast<std::int64_t>(at);
    U8_FWD_1(text_.data(), i, static_cast<std::int64_t>(text_.size()));
    return static_cast<std::size_t>(i);
  }

 private:
  std::string_view text_;
  icu::BreakIterator* breaker_ = nullptr;
  UText utext_ = UTEXT_INITIALIZER;
};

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

// Picks the font of each cluster of the block in order and hands on each font run once it is whole.
// `dropped` marks the bytes of clusters of directional formatting characters only.
class FontChooser {
 public:
  FontChooser(const PdfFonts& fonts, std::size_t text_size, const std::function<void(const FontRun&)>& on_run)
      : fonts_(fonts), on_run_(on_run), dropped(text_size, false) {}

  void add_cluster(std::string_view block, std::size_t begin, std::size_t end, const TextStyle& style, Bidi& bidi) {
    const std::string_view cluster = block.substr(begin, end - begin);
    if (all_code_points(cluster, is_directional_format)) {
      std::fill(dropped.begin() + static_cast<std::ptrdiff_t>(begin), dropped.begin() + static_cast<std::ptrdiff_t>(end),
                true);
      return;
    }
    std::uint8_t font;
    if (previous_ && *previous_ >= kFirstScriptFont && *previous_ <= kLastScriptFont &&
        all_code_points(cluster, is_neutral) && font_covers_cluster(fonts_, *previous_, cluster)) {
      font = *previous_;
    } else if (auto covering = first_covering_font(fonts_, cluster, style)) {
      font = *covering;
    } else {
      font = style_font(style);
      if (!all_code_points(cluster, [](char32_t c) { return is_control(c) || is_ignorable_char(c); })) ++uncovered;
    }
    previous_ = font;

    const bool right_to_left = bidi.right_to_left_at(begin);
    if (run_) {
      FontRun& last = *run_;
      if (last.font == font && last.style == style && last.right_to_left == right_to_left && last.end == begin) {
        last.end = end;
        return;
      }
      on_run_(last);
    }
    run_ = FontRun{begin, end, font, style, right_to_left};
  }

  void finish() {
    if (run_) on_run_(*run_);
    run_.reset();
  }

 private:
  const PdfFonts& fonts_;
  const std::function<void(const FontRun&)>& on_run_;
  std::optional<std::uint8_t> previous_;
  std::optional<FontRun> run_;

 public:
  std::vector<bool> dropped;  // per byte of the block
  std::uint64_t uncovered = 0;
};

// ---- Shaping -------------------------------------------------------------------------------------

struct ShapedGlyph {
  std::uint32_t id;
  std::size_t cluster;  // byte offset in the shaped text
  std::int32_t x_advance, x_offset, y_offset;  // font units
  bool unsafe_to_break = false;  // breaking the text where its cluster starts could shape either side differently
};

// The script HarfBuzz guesses for the text: that of its first character of a script other than
// Common, Inherited and Unknown; none when it has no such character.
hb_script_t guessed_script(std::string_view text) {
  hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
  hb_script_t found = HB_SCRIPT_INVALID;
  for (const core::CodePoint& c : core::code_points(text)) {
    const hb_script_t script = hb_unicode_script(unicode, c.value);
    if (script != HB_SCRIPT_COMMON && script != HB_SCRIPT_INHERITED && script != HB_SCRIPT_UNKNOWN) {
      found = script;
      break;
    }
  }
  return found;
}

// Shapes text[offset, offset + length) (all of it by default) with the font's default features,
// right to left or left to right, the text around it as context. The script is the given one, or
// when none is given guessed from the shaped text; the language is the default. Cluster values
// count from the start of `text`. Nothing when HarfBuzz cannot take the text.
std::vector<ShapedGlyph> shape(const PdfFont& font, std::string_view text, bool right_to_left, std::size_t offset = 0,
                               std::size_t length = std::string_view::npos, hb_script_t script = HB_SCRIPT_INVALID) {
  std::vector<ShapedGlyph> glyphs;
  length = std::min(length, text.size() - std::min(offset, text.size()));
  if (length == 0 || text.size() > static_cast<std::size_t>(INT_MAX)) return glyphs;
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), static_cast<unsigned>(offset),
                     static_cast<int>(length));
  hb_buffer_set_direction(buffer, right_to_left ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  if (script != HB_SCRIPT_INVALID) hb_buffer_set_script(buffer, script);
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(font.font(), buffer, nullptr, 0);
  if (hb_buffer_allocation_successful(buffer)) {
    unsigned count = 0;
    hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, nullptr);
    glyphs.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      if (infos[i].cluster >= text.size()) continue;
      const bool unsafe = (hb_glyph_info_get_glyph_flags(&infos[i]) & HB_GLYPH_FLAG_UNSAFE_TO_BREAK) != 0;
      glyphs.push_back({infos[i].codepoint, infos[i].cluster, positions[i].x_advance, positions[i].x_offset,
                        positions[i].y_offset, unsafe});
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

// Segments of run text [from, to) out of its glyphs: cut at the shaper's cluster offsets, each as
// wide as the advances of its cluster's glyphs. Several characters shaped into one glyph make one
// segment.
void cut_segments(const PdfFont& font, const FontRun& run, const std::vector<ShapedGlyph>& glyphs, std::size_t from,
                  std::size_t to, const std::function<void(const Segment&)>& out) {
  const std::vector<std::size_t> clusters = sorted_clusters(glyphs);
  if (clusters.empty()) {
    out({run.begin + from, run.begin + to, 0.0f, run.style, run.font, run.right_to_left});
    return;
  }
  std::vector<float> widths(clusters.size(), 0.0f);
  for (const ShapedGlyph& g : glyphs) {
    const auto at = std::lower_bound(clusters.begin(), clusters.end(), g.cluster) - clusters.begin();
    widths[static_cast<std::size_t>(at)] += points(g.x_advance, font.units_per_em(), run.style.size);
  }
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const std::size_t begin = i == 0 ? from : clusters[i];
    const std::size_t end = i + 1 == clusters.size() ? to : clusters[i + 1];
    out({run.begin + begin, run.begin + end, widths[i], run.style, run.font, run.right_to_left});
  }
}

// Where to cut a window's glyphs: the last cluster start in (from, limit] that is safe to break at,
// or none.
std::optional<std::size_t> safe_cut(const std::vector<ShapedGlyph>& glyphs, std::size_t from, std::size_t limit) {
  std::vector<std::pair<std::size_t, bool>> starts;  // cluster, unsafe
  starts.reserve(glyphs.size());
  for (const ShapedGlyph& g : glyphs)
    if (g.cluster > from && g.cluster <= limit) starts.push_back({g.cluster, g.unsafe_to_break});
  std::sort(starts.begin(), starts.end());
  for (std::size_t i = starts.size(); i > 0;) {
    const std::size_t cluster = starts[i - 1].first;
    bool unsafe = false;
    while (i > 0 && starts[i - 1].first == cluster) unsafe = unsafe || starts[--i].second;
    if (!unsafe) return cluster;
  }
  return std::nullopt;
}

// Measures the font run into segments. A run of up to `window` bytes is shaped whole. A longer one
// is shaped a window at a time, each cut where the shaper says breaking changes nothing, at least
// half a window before its end, so the segments are those of shaping the run whole while only a
// window's glyphs are held at once. With a pacer, the stop is looked at before each window, and the
// segments end unfinished once it is seen.
void measure(const PdfFonts& fonts, std::string_view block, const FontRun& run, std::size_t window,
             const std::function<void(const Segment&)>& out, StopPacer* stop) {
  const PdfFont& font = fonts[run.font];
  const std::string_view text = block.substr(run.begin, run.end - run.begin);
  // A run of at most one window is shaped in one go, without a look at the stop.
  if (text.size() <= window) {
    cut_segments(font, run, shape(font, text, run.right_to_left), 0, text.size(), out);
    return;
  }
  const hb_script_t script = guessed_script(text);
  std::size_t from = 0;
  while (from < text.size()) {
    if (stop && stop->after(1)) return;
    std::size_t to = std::min(text.size(), from + std::max<std::size_t>(window, 8));
    while (to < text.size() && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) --to;
    std::vector<ShapedGlyph> glyphs = shape(font, text, run.right_to_left, from, to - from, script);
    std::size_t cut = to;
    if (to < text.size()) {
      if (auto safe = safe_cut(glyphs, from, from + (to - from) / 2)) {
        cut = *safe;
        std::erase_if(glyphs, [&](const ShapedGlyph& g) { return g.cluster >= cut; });
      } else {
        // Nowhere safe to cut: the rest is shaped whole.
        glyphs = shape(font, text, run.right_to_left, from, text.size() - from, script);
        cut = text.size();
      }
    }
    cut_segments(font, run, glyphs, from, cut, out);
    from = cut;
  }
}

// Lines as ranges of segments [first, end).
struct LineRange {
  std::size_t first, end;
};

// Greedy breaking: a segment that does not fit moves to a new line together with what follows the
// line's last space; spaces stay at the end of their line and are never dropped. Segments come one
// at a time; each line is handed on once it is final, and only the segments of the line being
// filled are kept.
class LineBreaker {
 public:
  using OnLine = std::function<void(const std::vector<Segment>& segments, std::size_t base, LineRange line)>;
  LineBreaker(std::string_view block, float available, const OnLine& on_line)
      : block_(block), available_(available), on_line_(on_line) {}

  void add(const Segment& segment) {
    const std::size_t i = count_++;
    segments_.push_back(segment);
    const bool spaces = is_all_spaces(block_.substr(segment.begin, segment.end - segment.begin));
    if (width_ + segment.width > available_ && !spaces && line_.end > line_.first) {
      if (last_break_) {
        const std::size_t moved_from = *last_break_ + 1;
        width_ = 0;
        for (std::size_t j = moved_from; j < line_.end; ++j) width_ += segments_[j - base_].width;
        line_.end = moved_from;
        on_line_(segments_, base_, line_);
        line_ = {moved_from, i};
      } else {
        width_ = 0;
        on_line_(segments_, base_, line_);
        line_ = {i, i};
      }
      last_break_.reset();
      segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(line_.first - base_));
      base_ = line_.first;
    }
    line_.end = i + 1;
    width_ += segment.width;
    if (spaces) last_break_ = i;
  }

  void finish() { on_line_(segments_, base_, line_); }

 private:
  std::string_view block_;
  float available_;
  const OnLine& on_line_;
  std::vector<Segment> segments_;  // segments base_ on
  std::size_t base_ = 0, count_ = 0;
  LineRange line_{0, 0};
  float width_ = 0;
  std::optional<std::size_t> last_break_;
};

bool only_dropped_between(const std::vector<bool>& dropped, std::size_t from, std::size_t to) {
  if (from > to) return false;
  return std::all_of(dropped.begin() + static_cast<std::ptrdiff_t>(from), dropped.begin() + static_cast<std::ptrdiff_t>(to),
                     [](bool d) { return d; });
}

// The line's pieces in drawing order: per visual run, its segments joined where font, style and
// direction agree and nothing but dropped characters lies between; a right-to-left run's pieces
// reversed.
std::vector<PdfPiece> line_pieces(const BlockText& block, Bidi& bidi, const std::vector<bool>& dropped,
                                  const std::vector<Segment>& segments, std::size_t base, LineRange range) {
  std::vector<PdfPiece> pieces;
  if (range.first == range.end) return pieces;
  for (const VisualRun& run : bidi.visual_runs(segments[range.first - base].begin, segments[range.end - 1 - base].end)) {
    const std::size_t run_first = pieces.size();
    for (std::size_t i = range.first; i < range.end; ++i) {
      const Segment& segment = segments[i - base];
      if (segment.begin < run.begin || segment.begin >= run.end) continue;
      const std::string_view text = std::string_view(block.text).substr(segment.begin, segment.end - segment.begin);
      if (pieces.size() > run_first) {
        PdfPiece& last = pieces.back();
        if (last.font == segment.font && last.style == segment.style && last.right_to_left == segment.right_to_left &&
            only_dropped_between(dropped, last.source_end, segment.begin)) {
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
  // A document holds millions of pieces: each keeps only the room it fills.
  pieces.shrink_to_fit();
  for (PdfPiece& piece : pieces) piece.text.shrink_to_fit();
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
                 bool force_left_to_right, float indent, float space_before, LayoutStops* stop) {
  layout_text_shaping(layout, runs, bar, keep_with_next, force_left_to_right, indent, space_before, kShapeWindow, stop);
}

void layout_text_shaping(PdfLayout& layout, const std::vector<StyledRun>& runs, MessageBar bar, bool keep_with_next,
                         bool force_left_to_right, float indent, float space_before, std::size_t shape_window,
                         LayoutStops* stop) {
  const BlockText block = block_text(runs, stop ? &stop->text : nullptr);
  if (stop && stop->text.stopped()) return;

  float largest = 0;
  for (const StyledRun& run : runs)
    if (!std::isnan(run.style.size)) largest = std::max(largest, run.style.size);
  const float height = largest * kLineHeightFactor;

  if (block.text.empty() || !layout.fonts) {
    layout.lines.push_back({{}, bar, -0.0f, indent, height, space_before, false, keep_with_next});
    return;
  }
  const PdfFonts& fonts = *layout.fonts;

  // Clusters become font runs, font runs segments and segments lines, each handed on as soon as it
  // is whole: a long block is never held as clusters, glyphs or segments all at once.
  Bidi bidi(block, force_left_to_right);
  const std::size_t first_line = layout.lines.size();
  std::optional<FontChooser> chooser;
  const LineBreaker::OnLine add_line = [&](const std::vector<Segment>& segments, std::size_t base, LineRange range) {
    PdfLine line;
    line.pieces = line_pieces(block, bidi, chooser->dropped, segments, base, range);
    line.bar = bar;
    line.width = -0.0f;
    for (const PdfPiece& piece : line.pieces) line.width += piece.width;
    line.indent = indent;
    line.height = height;
    line.space_before = layout.lines.size() == first_line ? space_before : 0.0f;
    line.right_to_left = bidi.right_to_left();
    line.keep_with_next = false;
    layout.lines.push_back(std::move(line));
  };
  LineBreaker breaker(block.text, kTextAreaWidth - indent, add_line);
  const std::function<void(const Segment&)> add_segment = [&](const Segment& segment) { breaker.add(segment); };
  const std::function<void(const FontRun&)> add_run = [&](const FontRun& run) {
    measure(fonts, block.text, run, shape_window, add_segment, stop ? &stop->shaping : nullptr);
  };
  chooser.emplace(fonts, block.text.size(), add_run);

  for (const RunRange& run : block.runs) {
    const std::string_view text = std::string_view(block.text).substr(run.begin, run.end - run.begin);
    if (text.empty()) continue;
    ClusterCursor clusters(text);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = clusters.end_of(at);
      if (stop && (stop->characters.after(end - at) || stop->shaping.stopped())) return;
      chooser->add_cluster(block.text, run.begin + at, run.begin + end, run.style, bidi);
      at = end;
    }
  }
  chooser->finish();
  if (stop && stop->stopped()) return;
  breaker.finish();
  layout.uncovered += chooser->uncovered;
  layout.lines.back().keep_with_next = keep_with_next;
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
