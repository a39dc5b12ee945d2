#include "engine/transcript/output_names.hpp"

#include <fmt/format.h>

#include "engine/core/utf8.hpp"
#include "engine/messages/text.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

constexpr std::size_t max_base_name_chars = 80;
constexpr std::u32string_view reserved_ending = U" conversation";
constexpr int last_variant = 999;

// What a base name loses: characters file systems refuse, control characters and the invisible
// format characters. Bidirectional controls make a name display in another order than it reads
// ("evil\u202Efdp.exe" shows as "evilexe.pdf"), and a name of nothing but marks would look empty.
bool dropped(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U':': case U'<': case U'>': case U'?': case U'|':
    case U'\u2028': case U'\u2029':
      return true;
    default:
      return is_control(c) || is_invisible_format(c);
  }
}

std::size_t utf8_size(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

std::size_t utf8_size(std::u32string_view text) {
  std::size_t size = 0;
  for (char32_t c : text) size += utf8_size(c);
  return size;
}

// Drops characters from the end until the text takes at most `bytes` bytes of UTF-8.
void cut_to_bytes(std::u32string& text, std::size_t bytes) {
  std::size_t size = utf8_size(text);
  while (size > bytes) {
    size -= utf8_size(text.back());
    text.pop_back();
  }
}

void trim_trailing_spaces_and_stops(std::u32string& text) {
  while (!text.empty() && (text.back() == U' ' || text.back() == U'.')) text.pop_back();
}

bool is_reserved_device_name(std::u32string_view name) {
  std::u32string stem(name.substr(0, name.find(U'.')));
  for (char32_t& c : stem)
    if (c >= U'a' && c <= U'z') c -= U'a' - U'A';
  if (stem == U"CON" || stem == U"PRN" || stem == U"AUX" || stem == U"NUL") return true;
  return stem.size() == 4 && (stem.starts_with(U"COM") || stem.starts_with(U"LPT")) && stem[3] >= U'0' &&
         stem[3] <= U'9';
}

std::string utf8_of(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) core::append_utf8(out, c);
  return out;
}

}  // namespace

std::string safe_file_name(std::string_view title) {
  // Characters file systems refuse go; separators become hyphens; white space runs become one space.
  std::u32string name;
  bool space_pending = false;
  for (const core::CodePoint& point : core::code_points(title)) {
    const char32_t c = point.value;
    if (dropped(c)) continue;
    if (is_unicode_space(c)) {
      space_pending = !name.empty();
      continue;
    }
    if (space_pending) name += U' ';
    space_pending = false;
    name += (c == U'/' || c == U'\\') ? U'-' : c;
  }

  if (name.size() > max_base_name_chars) name.resize(max_base_name_chars);
  cut_to_bytes(name, max_base_name_bytes);
  trim_trailing_spaces_and_stops(name);
  std::size_t start = name.find_first_not_of(U". ");
  name.erase(0, start == std::u32string::npos ? name.size() : start);
  if (name.empty()) return "Conversation";

  if (is_reserved_device_name(name)) {
    // Room for the ending; a long name loses characters first, and then any space or full stop
    // the cut leaves at its end.
    if (utf8_size(name) + reserved_ending.size() > max_base_name_bytes) {
      cut_to_bytes(name, max_base_name_bytes - reserved_ending.size());
      trim_trailing_spaces_and_stops(name);
    }
    name += reserved_ending;
  }
  return utf8_of(name);
}

Expected<std::array<std::string, 3>, MessagesError> pick_output_names(const std::filesystem::path& folder,
                                                                      std::string_view base,
                                                                      const std::set<std::string>& unavailable) {
  auto taken = [&](const std::string& name) {
    if (unavailable.contains(name)) return true;
    std::error_code error;
    auto status = std::filesystem::status(folder / name, error);
    return !error && std::filesystem::exists(status);
  };
  for (int n = 1; n <= last_variant; ++n) {
    std::string suffix = n == 1 ? std::string() : fmt::format(" ({})", n);
    std::array<std::string, 3> names = {
        fmt::format("{}{}.txt", base, suffix),
        fmt::format("{}{} transcript.pdf", base, suffix),
        fmt::format("{}{} manifest.json", base, suffix),
    };
    if (!taken(names[0]) && !taken(names[1]) && !taken(names[2])) return names;
  }
  return unexpected(MessagesError::folder_unusable("too many files with this conversation's name already"));
}

}  // namespace tarnik::transcript
