// For tests of what callers do when OpenSSL cannot hash: while a RefusedDigests lives, OpenSSL's
// default property query names a provider that does not exist, so every digest it starts (SHA-1,
// SHA-256, HMAC's hashes) fails to initialise. Dropping it clears the query again. The setting is
// process-wide: one test at a time.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>

namespace tarnik::test_support {

class RefusedDigests {
 public:
  RefusedDigests() { EVP_set_default_properties(nullptr, "provider=tarnik-refuses-digests"); }
  ~RefusedDigests() {
    EVP_set_default_properties(nullptr, "");
    ERR_clear_error();
  }
  RefusedDigests(const RefusedDigests&) = delete;
  RefusedDigests& operator=(const RefusedDigests&) = delete;
};

}  // namespace tarnik::test_support
