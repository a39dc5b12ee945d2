// Input: 8 bytes that seed where the stream is split, then the bytes a phone sends. The tap is fed
// them once whole and once split at random places; the events, the message counts and the lost-step
// text must be the same. The input is also read as one frame's body: wherever the property-list codec
// decodes it, the peek at its first string gives what the decoded value holds there.
#include <cstdlib>
#include <random>

#include "engine/core/plist/peek.hpp"
#include "engine/core/plist/plist.hpp"
#include "engine/device/reading/tap_stream.hpp"

namespace {

using namespace tarnik;

bool same(device::TapState& a, device::TapState& b) {
  auto first = device::read_tap_summary(a);
  auto second = device::read_tap_summary(b);
  return a.queued_events() == b.queued_events() && first.message_counts == second.message_counts &&
         first.lost_step == second.lost_step && first.healthy == second.healthy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) seed = seed << 8 | data[i];
  std::span<const std::uint8_t> input(data + 8, size - 8);

  device::TapState whole;
  whole.feed(input);
  device::TapState split;
  std::mt19937_64 random(seed);
  for (std::span<const std::uint8_t> rest = input; !rest.empty();) {
    std::size_t n = std::min<std::size_t>(rest.size(), 1 + random() % (1 + (seed & 63) * 4));
    split.feed(rest.first(n));
    rest = rest.subspan(n);
  }
  if (!same(whole, split)) std::abort();

  auto peeked = core::plist::peek_first_string(input);
  auto parsed = core::plist::read(input);
  if (parsed) {
    const std::string* first = core::plist::first_string(*parsed);
    if (first ? peeked != *first : peeked.has_value()) std::abort();
  }
  return 0;
}
