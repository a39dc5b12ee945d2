// Whatever the binary reader accepts must write back and read again to the same value.
#include <cstdlib>

#include "engine/core/plist/plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnik::core::plist;
  auto value = read_binary({data, size});
  if (!value) return 0;
  auto written = write_binary(*value);
  if (!written) std::abort();
  auto again = read_binary(*written);
  if (!again || !(*again == *value)) std::abort();
  return 0;
}
