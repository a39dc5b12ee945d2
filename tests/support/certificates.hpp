// Certificates for tests, made by the openssl command: a self-signed P-256 certificate with its key,
// in PEM, and the certificate's DER as `openssl x509 -outform DER` writes it. And base64 text as
// Python's base64 module writes it, to check PEM and base64 against.
#pragma once

#include <span>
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

enum class Base64Form {
  Plain,   // base64.b64encode: one line
  CrLf,    // base64.encodebytes: lines of 76 characters, each ended by a carriage return and line feed
  Armour,  // b64encode in lines of 64 between "-----BEGIN <label>-----" and "-----END <label>-----",
           // each line ended by a line feed, none after the END line
};

// `bytes` in base64 as /usr/bin/python3 writes them; throws std::runtime_error when it cannot run.
std::string python_base64(std::span<const std::uint8_t> bytes, Base64Form form, const std::string& label = "");

}  // namespace tarnik::test_support
