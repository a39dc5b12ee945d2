#include "engine/transcript/escape.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "engine/core/utf8.hpp"
#include "engine/messages/text.hpp"
#include "engine/transcript/formats.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

#define MONTH "(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)"

// The dangerous line starts, tried in this order; all but four need a digit.
struct LineStart {
  const char* pattern;
  bool needs_digit;
};
constexpr std::array<LineStart, 9> kLineStarts = {{
    {"(?i)^\\d{1,2}\\s+" MONTH, true},
    {"^\\[?\\s*(?:\\d{4}|\\d{1,2})[./-] ?\\d{1,2}[./-]", true},
    {"^\\d+\\s*$", true},
    {"^\\d{2}:\\d{2}\\s*$", true},
    {"(?i)^[a-f0-9]{24,}\\.\\w{2,4}\\s+\\((?:attachment|audio|image|video)\\)\\s*$", false},
    {"(?i)^\\d{3,}-\\d+\\.\\w{2,4}\\s+\\(attachment\\)\\s*$", true},
    {"^-{20,}\\s*$", false},
    {"^\\[", false},
    {"^\\\\", false},
}};
// Every other pattern needs a digit too, so a line without one (most lines) is looked at once.
constexpr const char* kAnyDigit = "\\d";
constexpr const char* kHeaderWithTime = "(?i)\\d{1,2}\\s+" MONTH "\\s+\\d{4}\\s+at\\s+[\\d+:]+\\s+(?:to|from)\\s+\\S";
constexpr const char* kDayDate = "(?i)(\\d{1,2})(\\\\*)(\\s+" MONTH "\\s+\\d{4})";
constexpr const char* kPlainDate = "(?i)\\d{1,2}\\s+" MONTH "\\s+\\d{4}";
constexpr const char* kLogName = "(?i)(\\d{8})(\\\\*)(-\\d{8}-text\\s+imessage\\s+log)";
constexpr const char* kDayDateUndo = "(?i)(\\d{1,2})\\\\(\\\\*)(\\s+" MONTH "\\s+\\d{4})";
constexpr const char* kLogNameUndo = "(?i)(\\d{8})\\\\(\\\\*)(-\\d{8}-text\\s+imessage\\s+log)";

// The most capture groups of any pattern here, the whole match included.
constexpr std::uint32_t kMostGroups = 4;

// The match block of this thread, made on its first match and kept for the thread's life: every
// match would otherwise allocate and free one. Null when it could not be made.
pcre2_match_data* thread_match_data() {
  struct Held {
    pcre2_match_data* data = pcre2_match_data_create(kMostGroups, nullptr);
    ~Held() { pcre2_match_data_free(data); }
  };
  thread_local Held held;
  return held.data;
}

class Pattern {
 public:
  explicit Pattern(const char* text) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error,
                          &offset, nullptr);
    if (code_ == nullptr) throw std::logic_error("a transcript pattern does not compile");
    std::uint32_t groups = 0;
    if (pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &groups) != 0 || groups + 1 > kMostGroups) {
      pcre2_code_free(code_);
      throw std::logic_error("a transcript pattern has more groups than a match block holds");
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // best effort: matching works without it
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Each match from `start` on, left to right, without overlap; `on_match` gets the group offsets
  // and answers whether to go on. With a pacer, the stop is looked at as the matches move along the
  // subject, and the matching ends once it is seen.
  template <class OnMatch>
  void for_each_match(std::string_view subject, OnMatch&& on_match, StopPacer* stop = nullptr) const {
    pcre2_match_data* data = thread_match_data();
    if (data == nullptr) return;
    PCRE2_SIZE start = 0;
    // The first call checks that the subject is UTF-8 (and fails on one that is not); later calls
    // skip the check, which would read the whole subject again for every match.
    std::uint32_t options = 0;
    while (start <= subject.size()) {
      int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options, data,
                           nullptr);
      if (rc < 0) return;
      options = PCRE2_NO_UTF_CHECK;
      const PCRE2_SIZE* groups = pcre2_get_ovector_pointer(data);
      const PCRE2_SIZE begin = groups[0], end = groups[1];
      if (!on_match(groups)) return;
      if (stop && stop->after(end - start)) return;
      if (end == begin) {
        if (end >= subject.size()) return;
        start = end + 1;  // an empty match: move on (the patterns here never match empty)
        options = 0;      // which may land inside a character: check again
      } else {
        start = end;
      }
    }
  }

  bool matches(std::string_view subject) const {
    bool found = false;
    for_each_match(subject, [&](const PCRE2_SIZE*) { return !(found = true); });
    return found;
  }

  std::size_t count(std::string_view subject, StopPacer* stop = nullptr) const {
    std::size_t n = 0;
    for_each_match(
        subject,
        [&](const PCRE2_SIZE*) {
          ++n;
          return true;
        },
        stop);
    return n;
  }

 private:
  pcre2_code* code_ = nullptr;
};

struct EscapePatterns {
  std::array<std::unique_ptr<Pattern>, 9> line_starts;
  Pattern any_digit{kAnyDigit};
  Pattern header_with_time{kHeaderWithTime};
  Pattern day_date{kDayDate};
  Pattern plain_date{kPlainDate};
  Pattern log_name{kLogName};
  Pattern day_date_undo{kDayDateUndo};
  Pattern log_name_undo{kLogNameUndo};
  EscapePatterns() {
    for (std::size_t i = 0; i < kLineStarts.size(); ++i) line_starts[i] = std::make_unique<Pattern>(kLineStarts[i].pattern);
  }
};

// Compiled on first use, once, and shared read-only by every thread.
const EscapePatterns& build_escape_patterns() {
  static const EscapePatterns patterns;
  return patterns;
}

std::string_view group(std::string_view s, const PCRE2_SIZE* g, int n) { return s.substr(g[2 * n], g[2 * n + 1] - g[2 * n]); }

// Replaces every match with group 1, `extra`, group 2, group 3 where `rewrite` says so.
template <class Rewrite>
std::string rewrite_matches(const Pattern& pattern, std::string_view line, std::string_view extra, Rewrite&& rewrite,
                            bool& any, StopPacer* stop = nullptr) {
  std::string out;
  std::size_t copied = 0;
  pattern.for_each_match(line, [&](const PCRE2_SIZE* g) {
    if (!rewrite(g)) return true;
    any = true;
    out.append(line.substr(copied, g[0] - copied));
    out.append(group(line, g, 1));
    out.append(extra);
    out.append(group(line, g, 2));
    out.append(group(line, g, 3));
    copied = g[1];
    return true;
  }, stop);
  out.append(line.substr(copied));
  return out;
}

bool is_leading_blank(char32_t c) {
  return c == U'\uFEFF' || c == U'\u200E' || c == U'\u200F' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

}  // namespace

std::string_view trim_line_start(std::string_view line) {
  for (const core::CodePoint& c : core::code_points(line))
    if (!c.valid || !is_leading_blank(c.value)) return line.substr(c.offset);
  return line.substr(line.size());
}

namespace {

// Whether the line holds a digit as the patterns read one (\d, any Unicode decimal digit): in a line
// of ASCII alone only 0-9 are, so only a line with other characters needs the pattern.
bool has_digit(const EscapePatterns& p, std::string_view line) {
  if (std::ranges::all_of(line, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::ranges::any_of(line, [](char c) { return c >= '0' && c <= '9'; });
  return p.any_digit.matches(line);
}

// As looks_like_header, for a line known to hold a digit.
bool header_with_digits(const EscapePatterns& p, std::string_view line, StopPacer* stop = nullptr) {
  return p.header_with_time.matches(line) || p.plain_date.count(line, stop) >= 2;
}

}  // namespace

bool looks_like_header(std::string_view line) {
  const EscapePatterns& p = build_escape_patterns();
  return has_digit(p, line) && header_with_digits(p, line);
}

EscapeResult apply_escapes(std::string_view line, StopPacer* stop) {
  const EscapePatterns& p = build_escape_patterns();
  EscapeResult result;
  const bool digits = has_digit(p, line);
  std::string escaped;
  if (digits) {
    const bool header = header_with_digits(p, line, stop);
    if (stop && stop->stopped()) return result;
    std::string dates_escaped = rewrite_matches(
        p.day_date, line, "\\", [&](const PCRE2_SIZE* g) { return header || g[5] != g[4]; }, result.changed, stop);
    if (stop && stop->stopped()) return result;
    escaped = rewrite_matches(
        p.log_name, dates_escaped, "\\", [](const PCRE2_SIZE*) { return true; }, result.changed, stop);
    if (stop && stop->stopped()) return result;
  } else {
    escaped = line;
  }
  std::string_view rest = trim_line_start(escaped);
  // The line starts that need no digit all begin with a hexadecimal digit, "-", "[" or "\\".
  const bool may_start_badly =
      digits || (!rest.empty() && (std::isxdigit(static_cast<unsigned char>(rest[0])) || rest[0] == '-' ||
                                   rest[0] == '[' || rest[0] == '\\'));
  for (std::size_t i = 0; may_start_badly && i < kLineStarts.size(); ++i) {
    if (kLineStarts[i].needs_digit && !digits) continue;
    if (p.line_starts[i]->matches(rest)) {
      result.text = "\\" + escaped;
      result.changed = true;
      return result;
    }
  }
  result.text = std::move(escaped);
  return result;
}

std::string escape_line(std::string_view line) {
  const EscapePatterns& p = build_escape_patterns();
  if (!has_digit(p, line)) return std::string(line);
  std::string_view rest = trim_line_start(line);
  if (p.line_starts[0]->matches(rest) || p.line_starts[1]->matches(rest) || header_with_digits(p, line))
    return apply_escapes(line).text;
  return std::string(line);
}

std::string escape_name_line(std::string_view line) {
  std::string text = apply_escapes(line).text;
  if (!text.empty() && ((text[0] >= '0' && text[0] <= '9') || text[0] == '[')) text.insert(0, 1, '\\');
  return text;
}

std::string quote_excerpt(std::string_view text) {
  std::string joined;
  bool first = true;
  for (const auto& line : split_lines(text)) {
    if (!first) joined += ' ';
    joined += line;
    first = false;
  }
  // Collapse runs of white space; count characters as we go.
  std::string collapsed;
  std::size_t characters = 0;
  bool pending_space = false, cut = false;
  for (const core::CodePoint& c : core::code_points(joined)) {
    if (c.valid && is_unicode_space(c.value)) {
      pending_space = !collapsed.empty();
      continue;
    }
    if (pending_space) {
      if (characters == 100) {
        cut = true;
        break;
      }
      collapsed += ' ';
      ++characters;
      pending_space = false;
    }
    if (characters == 100) {
      cut = true;
      break;
    }
    collapsed.append(joined, c.offset, c.size);
    ++characters;
  }
  if (cut) collapsed += "\u2026";
  return apply_escapes("x" + collapsed).text.substr(1);
}

std::string undo_escapes(std::string_view line, StopPacer* stop) {
  const EscapePatterns& p = build_escape_patterns();
  if (line.starts_with('\\')) line.remove_prefix(1);
  bool any = false;
  std::string dates_undone =
      rewrite_matches(p.day_date_undo, line, "", [](const PCRE2_SIZE*) { return true; }, any, stop);
  if (stop && stop->stopped()) return dates_undone;
  return rewrite_matches(p.log_name_undo, dates_undone, "", [](const PCRE2_SIZE*) { return true; }, any, stop);
}

}  // namespace tarnik::transcript
