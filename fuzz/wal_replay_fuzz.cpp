// Input: a 4-byte big-endian length n, then n bytes of database image, then the log.
//
// Random bytes almost never carry a right checksum, so the custom mutator puts the log's checksums
// right again after most mutations (copying the header's salts into the frames as it goes, and now
// and then setting a frame's commit size near what the input could fill). Mutated page numbers,
// commit sizes and pages then reach the replay instead of ending the scan at the first frame.
#include <cstdlib>
#include <cstring>
#include <random>

#include "engine/core/bytes.hpp"
#include "engine/messages/wal.hpp"
#include "tests/support/wal_seal.hpp"

namespace {

constexpr std::size_t kWalHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;

std::span<std::uint8_t> log_of(std::uint8_t* data, std::size_t size) {
  auto n = tarnik::core::read_be<std::uint32_t>({data, size}, 0);
  if (!n || *n > size - 4) return {};
  return {data + 4 + *n, size - 4 - *n};
}

void forge_frames(std::span<std::uint8_t> wal, std::size_t image_size, std::minstd_rand& random) {
  const std::size_t page_size = tarnik::core::read_be<std::uint32_t>(wal, 8).value_or(0);
  if (page_size < 512 || page_size > 65536) return;
  const std::size_t frame_size = page_size + kFrameHeaderSize;
  const std::size_t frames = (wal.size() - kWalHeaderSize) / frame_size;
  if (frames == 0) return;
  if (random() % 4 != 0) {
    for (std::size_t i = 0; i < frames; ++i)
      std::memcpy(wal.data() + kWalHeaderSize + i * frame_size + 8, wal.data() + 16, 8);
  }
  if (random() % 4 == 0) {
    // Around the largest database the image and the frames could fill.
    const std::size_t fillable = (image_size + 65536) / page_size + frames;
    const std::size_t commit = fillable + 2 - random() % (fillable + 2);
    std::uint8_t* frame = wal.data() + kWalHeaderSize + (random() % frames) * frame_size;
    tarnik::core::write_be<std::uint32_t>(frame + 4, static_cast<std::uint32_t>(commit));
  }
}

}  // namespace

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  std::minstd_rand random(seed);
  if (random() % 8 == 0) return size;  // some logs keep their broken checksums and salts
  auto wal = log_of(data, size);
  if (wal.size() < kWalHeaderSize) return size;
  forge_frames(wal, static_cast<std::size_t>(wal.data() - data) - 4, random);
  tarnik::test_support::reseal_wal(wal);
  return size;
}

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
  // A built image never holds more than the input could fill.
  if (r.frames_applied > 0 && image.size() > *n + 65536 + r.frames_applied * r.page_size) std::abort();
  return 0;
}
