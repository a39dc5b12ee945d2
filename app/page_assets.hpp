// The eight page files and the style sheet's web fonts, compiled into the program Brotli-compressed
// by the embed_pages build tool from the bytes in app/pages and the fonts' npm packages, with the
// SHA-256 digests of the six scripts made from the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik::app {

struct PageFile {
  std::string_view key;                      // "/index.html", ..., "/gelasio-latin-400-normal.woff2"
  std::span<const std::uint8_t> compressed;  // Brotli
  std::size_t size;                          // the file's own size
};

inline constexpr std::size_t kScriptCount = 6;

// The table the build made: the files in the order of app/pages' list in app/CMakeLists.txt, then
// the fonts.
std::span<const PageFile> embedded_page_files();
// "sha256-" and the standard Base64 of each script's SHA-256, in the same order as the scripts
// appear in the table.
const std::array<std::string_view, kScriptCount>& embedded_script_digests();

// The file under `key`, decompressed; none when no file has the key or its bytes do not decompress
// to its recorded size.
std::optional<std::vector<std::uint8_t>> read_page_file(std::span<const PageFile> files, std::string_view key);

}  // namespace tarnik::app
