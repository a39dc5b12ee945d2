/*
 * Makes the key and certificate material once and hands it out as files and as a PairingFile. The
 * constructor runs openssl for the phone's key pair, passes the public half to the pairing code
 * and writes the results into the fixture's directory; pairing() then builds a fresh record from
 * the certificates kept in memory.
 */
#include "tests/support/pairing_fixture.hpp"

#include <stdexcept>

#include "engine/core/encoding.hpp"
#include "tests/support/command.hpp"

namespace tarnik::test_support {

std::vector<std::uint8_t> der_of_pem(std::string_view pem) {
  // The first "-----\n" closes the BEGIN line, so the body starts 6 characters after it and runs
  // up to the END line.
  auto begin = pem.find("-----\n");
  auto end = pem.find("-----END");
  if (begin == std::string_view::npos || end == std::string_view::npos) throw std::runtime_error("not PEM");
  auto der = core::base64_decode(pem.substr(begin + 6, end - begin - 6));
  if (!der) throw std::runtime_error("PEM body is not base64");
  return *der;
}

std::string read_text(const std::filesystem::path& path) {
  Bytes bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

link::PairingFile PairingFixture::pairing() const {
  link::PairingFile record;
  record.device_certificate = der_of_pem(certificates.device_certificate_pem);
  record.host_private_key = core::SecureBytes(certificates.private_key_pem.bytes());
  record.host_certificate = der_of_pem(certificates.root_certificate_pem);
  // One private key serves as both host and root key, just as one certificate fills both roles
  // below.
  record.root_private_key = core::SecureBytes(certificates.private_key_pem.bytes());
  record.root_certificate = record.host_certificate;
  record.system_buid = "SYSTEM-BUID";
  record.host_id = "HOST-ID";
  record.wifi_mac_address = "aa:bb:cc:dd:ee:ff";
  return record;
}

PairingFixture::PairingFixture()
    : phone_key(dir.path / "phone.pem"),
      phone_public(dir.path / "phone-public.pem"),
      root_pem(dir.path / "root.pem"),
      device_pem(dir.path / "device.pem"),
      host_key_pem(dir.path / "host-key.pem") {
  // The phone's key must exist before the certificates, which are made from its public half.
  command_output("openssl genrsa -out " + phone_key.string() + " 2048 2>/dev/null && openssl rsa -in " +
                 phone_key.string() + " -RSAPublicKey_out -out " + phone_public.string() + " 2>/dev/null");
  auto made = link::generate_pairing_certificates(read_file(phone_public));
  if (!made) throw std::runtime_error(made.error().text());
  certificates = std::move(*made);
  write_file(root_pem, core::as_bytes(certificates.root_certificate_pem));
  write_file(device_pem, core::as_bytes(certificates.device_certificate_pem));
  write_file(host_key_pem, certificates.private_key_pem.bytes());
}

// Built on the first call; if the constructor throws, the next call tries again.
const PairingFixture& pairing_fixture() {
  static const PairingFixture fixture;
  return fixture;
}

}  // namespace tarnik::test_support
