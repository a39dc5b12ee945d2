// Certificates for tests, made by the openssl command: a self-signed P-256 certificate with its key,
// in PEM, and the certificate's DER as `openssl x509 -outform DER` writes it.
#pragma once

#include <string>
#include <vector>

#include "tests/support/files.hpp"

namespace tarnik::test_support {

struct TestCertificate {
  std::string pem;      // "-----BEGIN CERTIFICATE-----" ...
  Bytes der;
  std::string key_pem;  // "-----BEGIN PRIVATE KEY-----" ...
};

// A new certificate for `common_name`; throws std::runtime_error when openssl fails.
TestCertificate make_test_certificate(const std::string& common_name);

}  // namespace tarnik::test_support
