// The saved light or dark choice: the one-word file "theme" in the app data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnik::app {

enum class Theme { Light, Dark };

struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
// The window's background for each theme, equal to the page's own: #F7F3EF light, #0E0C0A dark.
Rgba background_of(Theme theme);

// Light for exactly "light", Dark for exactly "dark", by bytes; none for anything else.
std::optional<Theme> parse_theme(std::string_view text);

// The first 16 bytes of the file, as UTF-8, with white space trimmed at both ends, through
// parse_theme. None when the file cannot be opened or read, or the bytes are not UTF-8.
std::optional<Theme> read_saved_theme(const std::filesystem::path& file);

}  // namespace tarnik::app
