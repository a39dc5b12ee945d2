// Build tool: writes the C++ source that holds the page files Brotli-compressed, and the digests of
// the scripts among them ("sha256-" and the standard Base64 of the SHA-256 of the exact bytes).
//
//   embed_pages <output.cpp> <file>...
//
// Each file is keyed by "/" and its file name; a file whose name ends in ".js" is a script, one
// whose name ends in ".woff2" a web font. There are eight page files, six of them scripts, and any
// number of fonts.
#include <brotli/encode.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/core/encoding.hpp"
#include "engine/core/hash.hpp"

namespace {

std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& bytes, BrotliEncoderMode mode) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                             bytes.data(), &size, out.data()))
    throw std::runtime_error("brotli refused the file");
  out.resize(size);
  return out;
}

std::string digest(const std::vector<std::uint8_t>& bytes) {
  auto sum = tarnik::core::sha256(bytes);
  if (!sum) throw std::runtime_error("no SHA-256");
  return "sha256-" + tarnik::core::base64_encode(*sum);
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 3) {
    std::fprintf(stderr, "usage: embed_pages <output.cpp> <file>...\n");
    return 2;
  }
  std::string source =
      "// Made by embed_pages at build time; not kept in git.\n"
      "#include \"app/page_assets.hpp\"\n\nnamespace tarnik::app {\nnamespace {\n";
  std::string table, digests;
  std::size_t pages = 0, scripts = 0;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path path = argv[i];
    const bool font = path.extension() == ".woff2";
    if (!font) ++pages;
    const auto bytes = read_all(path);
    // A font is compressed already: Brotli's generic mode only frames it.
    const auto packed = compress(bytes, font ? BROTLI_MODE_GENERIC : BROTLI_MODE_TEXT);
    source += "const std::uint8_t file" + std::to_string(i) + "[] = {";
    for (std::size_t j = 0; j < packed.size(); ++j) {
      if (j % 24 == 0) source += "\n ";
      source += " " + std::to_string(packed[j]) + ",";
    }
    source += "\n};\n";
    const std::string name = path.filename().string();
    table += "      PageFile{\"/" + name + "\", std::span<const std::uint8_t>(file" + std::to_string(i) +
             "), " + std::to_string(bytes.size()) + "},\n";
    if (path.extension() == ".js") {
      digests += "      \"" + digest(bytes) + "\",\n";
      ++scripts;
    }
  }
  if (pages != 8 || scripts != 6) throw std::runtime_error("expected eight page files, six of them scripts");
  source += "}  // namespace\n\nstd::span<const PageFile> embedded_page_files() {\n"
            "  static const PageFile files[] = {\n" + table + "  };\n  return files;\n}\n\n"
            "const std::array<std::string_view, kScriptCount>& embedded_script_digests() {\n"
            "  static const std::array<std::string_view, kScriptCount> digests{\n" + digests +
            "  };\n  return digests;\n}\n\n}  // namespace tarnik::app\n";
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << source;
  if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + argv[1]);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "embed_pages: %s\n", e.what());
  return 1;
}
