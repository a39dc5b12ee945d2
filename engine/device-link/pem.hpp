// The two PEM routines of pair records: armouring the bytes of a stored certificate or key, and
// reading the certificate out of PEM text.
//
// A stored certificate may be a PEM block, bare base64 text (with or without line breaks) or raw DER;
// pem_armour turns each of them into PEM text that read_pem_block decodes to the same DER:
//   "-----BEGIN <label>-----\n"
//   the base64 body in lines of 64 characters, each ended by "\n" (an empty body is one "\n")
//   "-----END <label>-----"                                     no line feed after it
// The armoured text may hold a private key, so it is kept in SecureBytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/device-link/link_error.hpp"
#include "engine/core/secure.hpp"

namespace tarnik::link {

inline constexpr std::string_view kCertificateLabel = "CERTIFICATE";
inline constexpr std::string_view kPrivateKeyLabel = "PRIVATE KEY";

// Valid UTF-8 holding both "-----BEGIN" and "-----END" comes back unchanged. Otherwise the bytes are
// armoured under `label`: UTF-8 made only of base64 characters and white space is taken as the body
// with its line feeds, carriage returns and spaces removed (other white space stays); any other bytes
// are encoded as standard base64.
core::SecureBytes pem_armour(std::span<const std::uint8_t> bytes, std::string_view label);

// The DER of the first section labelled "CERTIFICATE". Lines end at every line feed and every
// carriage return; sections under other labels are skipped and lines outside sections ignored. No
// such section, a body that is not base64 or a section without its end line is a LinkError
// PemParseFailed, its error saying which.
Expected<std::vector<std::uint8_t>, LinkError> read_pem_block(std::span<const std::uint8_t> text);

}  // namespace tarnik::link
