#include "app/page_assets.hpp"

#include <brotli/decode.h>

namespace tarnik::app {

std::optional<std::vector<std::uint8_t>> read_page_file(std::span<const PageFile> files, std::string_view key) {
  for (const auto& file : files) {
    if (file.key != key) continue;
    std::vector<std::uint8_t> out(file.size);
    std::size_t size = out.size();
    // A buffer of exactly the recorded size: a stream that holds more or less does not fit it.
    if (BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &size, out.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != file.size)
      return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace tarnik::app
