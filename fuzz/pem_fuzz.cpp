// Input: a label byte (bit 0: "CERTIFICATE" or "PRIVATE KEY"), then bytes that pem_armour armours and
// read_pem_block reads, as the bytes themselves and as the armoured text. Bytes that are not UTF-8
// are always armoured as base64, so under "CERTIFICATE" they must read back unchanged.
#include <cstdlib>

#include "engine/core/utf8.hpp"
#include "engine/device-link/pem.hpp"

using namespace tarnik;
using namespace tarnik::link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  std::string_view label = data[0] & 1 ? kPrivateKeyLabel : kCertificateLabel;
  auto direct = read_pem_block(input);
  (void)direct;
  core::SecureBytes armoured = pem_armour(input, label);
  auto read = read_pem_block(armoured.span());
  std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  if (label == kCertificateLabel && !core::is_valid_utf8(text)) {
    if (!read || !std::equal(read->begin(), read->end(), input.begin(), input.end())) std::abort();
  }
  return 0;
}
