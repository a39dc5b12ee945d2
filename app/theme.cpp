#include "app/theme.hpp"

#include <algorithm>
#include <cstdint>

#include "engine/core/platform/files.hpp"
#include "engine/core/utf8.hpp"

namespace tarnik::app {

namespace {

// The code points with Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

Rgba background_of(Theme theme) {
  return theme == Theme::Dark ? Rgba{14, 12, 10, 255} : Rgba{247, 243, 239, 255};
}

std::optional<Theme> parse_theme(std::string_view text) {
  if (text == "light") return Theme::Light;
  if (text == "dark") return Theme::Dark;
  return std::nullopt;
}

std::optional<Theme> read_saved_theme(const std::filesystem::path& file) {
  // Opening never blocks; something that is not a plain file (a pipe, a folder) cannot be read at
  // an offset and counts as no saved theme.
  auto fd = core::platform::open_for_reading(file);
  if (!fd) return std::nullopt;
  std::uint8_t buffer[16];
  auto read = core::platform::read_at(fd->get(), 0, buffer);
  if (!read) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(buffer), *read);
  if (!core::is_valid_utf8(text)) return std::nullopt;
  // Trim Unicode white space at both ends.
  std::size_t begin = text.size(), end = 0;
  for (const core::CodePoint& c : core::code_points(text)) {
    if (is_white_space(c.value)) continue;
    begin = std::min(begin, c.offset);
    end = c.offset + c.size;
  }
  return parse_theme(begin < end ? text.substr(begin, end - begin) : std::string_view());
}

}  // namespace tarnik::app
