// Whatever the XML reader accepts must, when it can be written as XML, read back to the same value;
// it must always be writable in the binary form.
#include <cstdlib>

#include "engine/core/encoding.hpp"
#include "engine/core/plist/plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnik::core::plist;
  auto value = read_xml({data, size});
  if (!value) return 0;
  if (!write_binary(*value)) std::abort();
  auto xml = write_xml(*value);
  if (!xml) return 0;  // text with control characters that XML cannot carry
  auto again = read_xml(tarnik::core::as_bytes(*xml));
  if (!again || !(*again == *value)) std::abort();
  return 0;
}
