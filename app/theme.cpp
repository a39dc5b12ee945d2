#include "app/theme.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
  core::platform::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  char buffer[16];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    ssize_t n = ::read(fd.get(), buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string_view text(buffer, got);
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
