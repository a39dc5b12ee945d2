// Unicode text helpers shared by the reader and the transcript. Texts are UTF-8; an ill-formed
// sequence reads as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tarnik::messages {

std::string lowercase(std::string_view text);       // full Unicode lower-casing
std::string trim_space(std::string_view text);      // Unicode White_Space off both ends
std::string trim_space_end(std::string_view text);  // Unicode White_Space off the end
bool is_unicode_space(char32_t c);                  // Unicode's White_Space property
bool is_control(char32_t c);                        // C0 and C1 controls and DEL: U+0000-U+001F, U+007F-U+009F

// Characters that show nothing of their own: the bidirectional embeddings, overrides and isolates
// (U+202A-U+202E, U+2066-U+2069) and the invisible format characters U+061C, U+200B, U+200E,
// U+200F, U+2060 and U+FEFF. The zero-width joiner and non-joiner are not among them: they shape
// letters and emoji.
bool is_invisible_format(char32_t c);
// Whether some character of the text shows: one that is neither White_Space, is_control nor
// is_invisible_format. A name for which this is false looks
// empty and counts as no name.
bool has_visible_character(std::string_view text);

}  // namespace tarnik::messages
