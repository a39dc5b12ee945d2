// Whatever decodes must be UTF-8 text whose runs, when complete, cover it exactly, each with a set.
#include <cstdlib>

#include "engine/core/utf8.hpp"
#include "engine/messages/typedstream.hpp"

// Three outcomes are allowed: an error with a text, text without any runs, or runs that follow
// each other from offset 0 with no gap or overlap.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnik;
  auto decoded = messages::decode_attributed_body({data, size});
  if (!decoded) {
    if (decoded.error().text().empty()) std::abort();
    return 0;
  }
  if (!core::is_valid_utf8(decoded->text)) std::abort();
  if (!decoded->runs_complete) {
    if (!decoded->runs.empty()) std::abort();
    return 0;
  }
  auto units = core::utf8_to_utf16(decoded->text);
  std::uint64_t scalars = units->size();
  // Taking off each low surrogate counts a pair once: "a" and an emoji are 3 units but 2 scalars.
  for (char16_t u : *units) scalars -= (u >= 0xDC00 && u <= 0xDFFF);
  std::uint64_t offset = 0;
  for (const auto& run : decoded->runs) {
    if (!run.attributes || run.start != offset) std::abort();
    offset += run.length;
  }
  if (offset != scalars) std::abort();
  return 0;
}
