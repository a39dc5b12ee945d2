// Input: the text of a pair record's host private key, as TLS reads it before any connection is
// touched. Any outcome is fine but a crash; a key that is read must be a private key.
#include <openssl/evp.h>

#include <cstdlib>

#include "engine/device-link/device_tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = tarnik::link::read_host_private_key({data, size});
  if (key && *key == nullptr) std::abort();
  return 0;
}
