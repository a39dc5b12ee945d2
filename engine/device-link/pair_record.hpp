// Pair records: what the computer and one phone share once the user has trusted the computer.
// usbmuxd keeps one per phone under the phone's UDID; its stored form is one property-list
// dictionary, read and kept by usbmuxd, so every key keeps its exact name and value type:
//
//   #  key                value    on reading                    written as
//   0  DeviceCertificate  data     required                      PEM text, label "CERTIFICATE"
//   1  HostPrivateKey     data     required                      the key as held (PEM, else armoured)
//   2  HostCertificate    data     required                      PEM text, label "CERTIFICATE"
//   3  RootPrivateKey     data     required                      the key as held (PEM, else armoured)
//   4  RootCertificate    data     required                      PEM text, label "CERTIFICATE"
//   5  SystemBUID         string   required                      string
//   6  HostID             string   required                      string
//   7  EscrowBag          data     optional                      data, only when present
//   8  WiFiMACAddress     string   required                      string
//   9  UDID               string   optional                      string, only when present
//
// Reading takes a binary or an XML property list. Keys are matched exactly; other keys are skipped
// whatever their value; a key given twice, a value of another type, a missing required key or
// anything after the dictionary fails the read. A text key also accepts data holding UTF-8 text.
// A certificate may be stored as PEM, bare base64 or raw DER; all give the same DER. The private
// keys are kept exactly as stored (never parsed here), in SecureBytes.
//
// Reading and writing are not exact inverses: certificates come back armoured, other keys are not
// written back, text stored as data is written as a string. Identifiers, the escrow bag and keys
// held as PEM come back byte for byte.
//
// A PairingFile holds private keys: nothing writes one to a log, and its debug form names its
// fields without their values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/core/plist/plist.hpp"
#include "engine/core/secure.hpp"
#include "engine/device-link/link_error.hpp"
#include "engine/device-link/pem.hpp"

namespace tarnik::link {

// The stored record's keys, numbered as in the table above.
enum class PairRecordKey : std::uint8_t {
  DeviceCertificate,
  HostPrivateKey,
  HostCertificate,
  RootPrivateKey,
  RootCertificate,
  SystemBUID,
  HostID,
  EscrowBag,
  WiFiMACAddress,
  UDID,
};

// The key for an exact, case-sensitive match of its name; nothing (the entry is skipped) otherwise.
std::optional<PairRecordKey> pair_record_key_from_str(std::string_view name);
std::optional<PairRecordKey> pair_record_key_from_bytes(std::span<const std::uint8_t> name);

// The record's ten fields, in table order; what its certificates hold depends on the stage.
struct PairRecordFields {
  std::vector<std::uint8_t> device_certificate;
  core::SecureBytes host_private_key;
  std::vector<std::uint8_t> host_certificate;
  core::SecureBytes root_private_key;
  std::vector<std::uint8_t> root_certificate;
  std::string system_buid;
  std::string host_id;
  std::optional<std::vector<std::uint8_t>> escrow_bag;
  std::string wifi_mac_address;
  std::optional<std::string> udid;
};

// The dictionary as read, before any PEM handling: the certificates' bytes exactly as stored.
struct RawPairingFile : PairRecordFields {};

// One phone's pair record in memory. Certificates are DER; the private keys are the text exactly as
// stored (a PEM block). Move-only: a copy is made with clone_pairing_file.
struct PairingFile : PairRecordFields {
  // Field by field; the keys compared in constant time.
  friend bool operator==(const PairingFile& a, const PairingFile& b);
};

PairingFile clone_pairing_file(const PairingFile& record);

// "PairingFile { device_certificate, host_private_key, ... }": the type and its ten field names.
std::string debug_form(const PairingFile& record);

// Reads a stored record. Anything the property-list reader refuses, a top level that is not a
// dictionary, a missing required key, a key given twice, a value of the wrong type or bytes after
// the dictionary: UnexpectedResponse "failed to parse raw pairing file from bytes". A certificate
// that does not read: UnexpectedResponse "failed to convert raw pairing file into pairing file".
Expected<PairingFile, LinkError> pairing_file_from_bytes(std::span<const std::uint8_t> bytes);

// The dictionary stage of the reader, for a record already parsed (or assembled) as a property list;
// the error says what was wrong with it.
Expected<RawPairingFile, core::IoError> raw_pairing_file_from_plist(const core::plist::Value& value);

// Armours the three certificates and reads their DER (device, host, root: the first failure is
// returned); everything else moves across unchanged.
Expected<PairingFile, LinkError> pairing_file_from_raw(RawPairingFile raw);

// The stored form as an XML property list (UTF-8, the XML declaration and the property-list document
// type), keys in table order, absent optional keys left out. Plist when it cannot be written.
Expected<core::SecureBytes, LinkError> pair_record_to_xml(const PairingFile& record);

}  // namespace tarnik::link
