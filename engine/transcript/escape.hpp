// Reversible escaping of transcript text. The transcript is read back by a program that splits it
// into messages at header lines; a line a person typed that looks like a header, an annotation or a
// line of another chat export is made harmless by one backslash: at the start of the line, after the
// day number of a written date, or after the first eight digits of a chat-log file name.
#pragma once

#include <string>
#include <string_view>

#include "engine/messages/export_options.hpp"

namespace tarnik::transcript {

struct EscapeResult {
  std::string text;
  bool changed = false;
};

bool looks_like_header(std::string_view line);
// With a pacer, a long line's matching hears the stop; once the pacer has seen it the result is
// unfinished and is not to be used.
EscapeResult apply_escapes(std::string_view line, messages::StopPacer* stop = nullptr);
// For names and header text: escaped only when it starts like a date or looks like a header.
std::string escape_line(std::string_view line);
// For a header sentence naming numbers and addresses: also escaped when it starts with a digit or "[".
std::string escape_name_line(std::string_view line);
// One line, white space collapsed, at most 100 characters and "…", dates escaped in the text only.
std::string quote_excerpt(std::string_view text);
std::string undo_escapes(std::string_view line, messages::StopPacer* stop = nullptr);
// The line without its leading blanks: Unicode White_Space, U+FEFF, U+200E and U+200F.
std::string_view trim_line_start(std::string_view line);

}  // namespace tarnik::transcript
