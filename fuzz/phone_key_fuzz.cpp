// Input: the bytes a phone gives as its public key for pairing. Only the reading and the checks run;
// no key is made. A key that passes must meet every limit the checks promise.
#include <cstdlib>

#include "engine/device-link/pairing_certificates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = tarnik::link::read_phone_public_key({data, size});
  if (!key) return 0;
  const auto& n = key->modulus;
  const auto& e = key->exponent;
  if (n.empty() || n.size() > 512 || n[0] == 0 || !(n.back() & 1)) std::abort();
  if (e.empty() || e.size() > 5 || e[0] == 0 || !(e.back() & 1)) std::abort();
  if (e.size() == n.size() && !(e < n)) std::abort();
  return 0;
}
