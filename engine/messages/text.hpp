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

}  // namespace tarnik::messages
