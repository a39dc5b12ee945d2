// The material a pairing gives the host: one new RSA key, a self-signed certificate of it that
// serves as both root and host certificate, and a certificate for the phone's own key signed by the
// new key, all as PEM text.
//
// Both certificates are X.509 v3, serial 1, sha256WithRSAEncryption, valid from the moment of
// building (whole seconds) for 105,582,528,000 seconds, with three extensions in this order:
// subjectKeyIdentifier (SHA-1 of the subjectPublicKey bits), basicConstraints (critical, CA) and
// keyUsage (critical, keyCertSign and cRLSign). The root certificate has the empty name as subject
// and issuer, the phone's certificate CN=Device as both.
//
// The phone hands its key as a PEM block "RSA PUBLIC KEY" holding a DER RSAPublicKey; a key with a
// modulus above 4096 bits or even, or an exponent that is even, below 3, at or above 2^33 or not
// below the modulus, is refused before any key is made. The new private key lives only in wiping
// memory (its PKCS#8 PEM text included).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/core/secure.hpp"
#include "engine/device-link/link_error.hpp"

namespace tarnik::link {

struct PairingCertificates {
  std::string root_certificate_pem;    // root and host certificate
  std::string device_certificate_pem;  // the certificate of the phone's key
  core::SecureString private_key_pem;  // PKCS#8, "PRIVATE KEY"
};

// An RSA public key as the phone gives it: big-endian magnitudes without leading zeros.
struct PhonePublicKey {
  std::vector<std::uint8_t> modulus;
  std::vector<std::uint8_t> exponent;
};

// The wall clock in whole seconds, read by certificate building; tests give a fixed moment.
using WallClock = std::chrono::sys_seconds (*)();
std::chrono::sys_seconds system_clock_seconds();

// Reads and checks the phone's key (UTF-8 text, one strict PEM block "RSA PUBLIC KEY", a DER
// RSAPublicKey, the limits above). Makes no key. Both fail with LinkError's Certificate, its
// message for the pairing's failure message only.
Expected<PhonePublicKey, LinkError> read_phone_public_key(std::span<const std::uint8_t> bytes);

Expected<PairingCertificates, LinkError> generate_pairing_certificates(
    std::span<const std::uint8_t> device_public_key, WallClock clock = system_clock_seconds);

}  // namespace tarnik::link
