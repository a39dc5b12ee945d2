// Input: a 4-byte big-endian length n, then n bytes of database image, then the log.
#include <cstdlib>

#include "engine/core/bytes.hpp"
#include "engine/messages/wal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnik;
  std::span<const std::uint8_t> input(data, size);
  auto n = core::read_be<std::uint32_t>(input, 0);
  if (!n || *n > size - 4) return 0;
  std::vector<std::uint8_t> image(data + 4, data + 4 + *n);
  auto replay = messages::replay_wal(image, input.subspan(4 + *n));
  if (!replay) return 0;
  const auto& r = *replay;
  if (r.frames_applied > r.frames_valid || r.frames_valid > r.frames_in_file || r.commits > r.frames_valid)
    std::abort();
  if (r.header_valid && image.size() != r.database_pages * r.page_size) std::abort();
  return 0;
}
