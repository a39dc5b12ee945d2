// Pair-record material for device-link tests: a phone key made by openssl, and the host's key and
// certificates made for it by the pairing code, as files and as a PairingFile. Made once per test
// process.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/device-link/pair_record.hpp"
#include "engine/device-link/pairing_certificates.hpp"
#include "tests/support/files.hpp"

namespace tarnik::test_support {

struct PairingFixture {
  PairingFixture();  // throws std::runtime_error when openssl or the pairing code fails

  TempDir dir;
  std::filesystem::path phone_key;       // the phone's RSA private key (2048 bits), PEM
  std::filesystem::path phone_public;    // its "RSA PUBLIC KEY" block, as the phone gives it
  std::filesystem::path root_pem;        // root and host certificate
  std::filesystem::path device_pem;      // the certificate of the phone's key
  std::filesystem::path host_key_pem;    // the host's PKCS#8 private key
  link::PairingCertificates certificates;

  // A record of this material: host ID "HOST-ID", system BUID "SYSTEM-BUID", no escrow bag.
  link::PairingFile pairing() const;
};

const PairingFixture& pairing_fixture();

// The DER of the first PEM block of `pem`.
std::vector<std::uint8_t> der_of_pem(std::string_view pem);

std::string read_text(const std::filesystem::path& path);

}  // namespace tarnik::test_support
