/*
 * Converts a phone's pair record between its stored property list and the in-memory PairingFile.
 * Reading runs in stages: the bytes become a property-list value, the dictionary stage sorts its
 * entries into a RawPairingFile with the certificates as stored, and the last stage replaces those
 * with DER. Writing goes the other way in one step, armouring certificates and keys while it
 * builds the dictionary. The key enum's numeric values tie the reading together, since they index
 * both the name table and the set of keys already seen.
 */
#include "engine/device-link/pair_record.hpp"

#include <array>
#include <bitset>

#include "engine/core/encoding.hpp"
#include "engine/core/utf8.hpp"

namespace tarnik::link {
namespace {

using core::plist::Data;
using core::plist::Dictionary;
using core::plist::Value;

// Indexed by the enum's numeric value in both directions, so the order must match PairRecordKey:
// HostID is 6 there and kKeyNames[6] is "HostID". A swapped pair would still compile and file
// values under the wrong field.
constexpr std::array<std::string_view, 10> kKeyNames = {
    "DeviceCertificate", "HostPrivateKey", "HostCertificate", "RootPrivateKey", "RootCertificate",
    "SystemBUID",        "HostID",         "EscrowBag",       "WiFiMACAddress", "UDID",
};

constexpr std::array<std::string_view, 10> kFieldNames = {
    "device_certificate", "host_private_key", "host_certificate", "root_private_key", "root_certificate",
    "system_buid",        "host_id",          "escrow_bag",       "wifi_mac_address", "udid",
};

bool is_optional(PairRecordKey key) { return key == PairRecordKey::EscrowBag || key == PairRecordKey::UDID; }

bool is_text(PairRecordKey key) {
  return key == PairRecordKey::SystemBUID || key == PairRecordKey::HostID || key == PairRecordKey::WiFiMACAddress ||
         key == PairRecordKey::UDID;
}

std::string_view name_of(PairRecordKey key) { return kKeyNames[static_cast<std::size_t>(key)]; }

// A text key's value: a string, or data holding UTF-8 text.
std::optional<std::string> text_value(const Value& value) {
  if (const std::string* text = value.string()) return *text;
  if (const Data* data = value.data()) {
    std::string text(data->begin(), data->end());
    if (core::is_valid_utf8(text)) return text;
  }
  return std::nullopt;
}

Data bytes_of(const core::SecureBytes& bytes) { return Data(bytes.span().begin(), bytes.span().end()); }

bool same_key(const core::SecureBytes& a, const core::SecureBytes& b) {
  return core::constant_time_equal(a.span(), b.span());
}

}  // namespace

std::optional<PairRecordKey> pair_record_key_from_str(std::string_view name) {
  for (std::size_t i = 0; i < kKeyNames.size(); ++i)
    if (kKeyNames[i] == name) return static_cast<PairRecordKey>(i);
  return std::nullopt;
}

std::optional<PairRecordKey> pair_record_key_from_bytes(std::span<const std::uint8_t> name) {
  return pair_record_key_from_str(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
}

bool operator==(const PairingFile& a, const PairingFile& b) {
  return a.device_certificate == b.device_certificate && same_key(a.host_private_key, b.host_private_key) &&
         a.host_certificate == b.host_certificate && same_key(a.root_private_key, b.root_private_key) &&
         a.root_certificate == b.root_certificate && a.system_buid == b.system_buid && a.host_id == b.host_id &&
         a.escrow_bag == b.escrow_bag && a.wifi_mac_address == b.wifi_mac_address && a.udid == b.udid;
}

PairingFile clone_pairing_file(const PairingFile& record) {
  // Filled by position, so the order must follow PairRecordFields; system_buid and host_id are
  // both strings, and exchanging them would compile. The two keys need an explicit copy() because
  // SecureBytes is move-only.
  return PairingFile{
      record.device_certificate, record.host_private_key.copy(), record.host_certificate,
      record.root_private_key.copy(), record.root_certificate, record.system_buid,
      record.host_id, record.escrow_bag, record.wifi_mac_address,
      record.udid,
  };
}

std::string debug_form(const PairingFile&) {
  std::string out = "PairingFile {";
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    out += i == 0 ? " " : ", ";
    out += kFieldNames[i];
  }
  return out + " }";
}

Expected<RawPairingFile, core::IoError> raw_pairing_file_from_plist(const Value& value) {
  const Dictionary* dictionary = value.dictionary();
  if (dictionary == nullptr) return unexpected(core::IoError::invalid_data("a pair record is a dictionary"));
  RawPairingFile raw;
  // Records presence separately from the values: a HostID given as an empty string counts as
  // given, while raw.host_id alone would look the same as a missing one.
  std::bitset<10> seen;
  for (const auto& entry : dictionary->entries()) {
    std::optional<PairRecordKey> key = pair_record_key_from_str(entry.key);
    // Skipping comes before the duplicate and type checks, so an unknown key may hold any value
    // and fails nothing here even when repeated.
    if (!key) continue;
    auto row = static_cast<std::size_t>(*key);
    if (seen[row]) return unexpected(core::IoError::invalid_data(std::string(name_of(*key)) + " is given twice"));
    seen[row] = true;

    if (is_text(*key)) {
      std::optional<std::string> text = text_value(entry.value);
      if (!text) return unexpected(core::IoError::invalid_data(std::string(name_of(*key)) + " is not text"));
      switch (*key) {
        case PairRecordKey::SystemBUID: raw.system_buid = std::move(*text); break;
        case PairRecordKey::HostID: raw.host_id = std::move(*text); break;
        case PairRecordKey::WiFiMACAddress: raw.wifi_mac_address = std::move(*text); break;
        // Only UDID is left here, because is_text admits four keys. A new text key needs a case of
        // its own or its value lands in udid.
        default: raw.udid = std::move(*text); break;
      }
      continue;
    }
    // Text keys have all left the loop body by now, so what remains must be data; a string is
    // refused here even if it holds valid PEM.
    const Data* data = entry.value.data();
    if (data == nullptr) return unexpected(core::IoError::invalid_data(std::string(name_of(*key)) + " is not data"));
    switch (*key) {
      case PairRecordKey::DeviceCertificate: raw.device_certificate = *data; break;
      case PairRecordKey::HostPrivateKey: raw.host_private_key = core::SecureBytes(*data); break;
      case PairRecordKey::HostCertificate: raw.host_certificate = *data; break;
      case PairRecordKey::RootPrivateKey: raw.root_private_key = core::SecureBytes(*data); break;
      case PairRecordKey::RootCertificate: raw.root_certificate = *data; break;
      default: raw.escrow_bag = *data; break;
    }
  }
  // Runs after the loop because entries may come in any order. The first gap in table order is
  // reported: with RootCertificate (4) and HostID (6) both missing, the error names
  // RootCertificate.
  for (std::size_t row = 0; row < kKeyNames.size(); ++row) {
    auto key = static_cast<PairRecordKey>(row);
    if (!seen[row] && !is_optional(key)) return unexpected(core::IoError::invalid_data("a pair record needs " + std::string(name_of(key))));
  }
  return raw;
}

Expected<PairingFile, LinkError> pairing_file_from_raw(RawPairingFile raw) {
  auto certificate = [](const std::vector<std::uint8_t>& stored) {
    return read_pem_block(pem_armour(stored, kCertificateLabel).span());
  };
  auto device = TRY(certificate(raw.device_certificate));
  auto host = TRY(certificate(raw.host_certificate));
  auto root = TRY(certificate(raw.root_certificate));
  // Moves the shared base out of raw, so the certificates still hold their stored bytes until the
  // three assignments below put the DER in their place.
  PairingFile record{std::move(raw)};
  record.device_certificate = std::move(device);
  record.host_certificate = std::move(host);
  record.root_certificate = std::move(root);
  return record;
}

Expected<PairingFile, LinkError> pairing_file_from_bytes(std::span<const std::uint8_t> bytes) {
  // Gives property-list and dictionary failures one shared message. The inner error's detail is
  // dropped here; a caller that needs the dictionary stage's reason calls
  // raw_pairing_file_from_plist itself.
  auto not_read = [] { return unexpected(LinkError::unexpected_response("failed to parse raw pairing file from bytes")); };
  auto value = core::plist::read(bytes);
  if (!value) return not_read();
  auto raw = raw_pairing_file_from_plist(*value);
  if (!raw) return not_read();
  auto record = pairing_file_from_raw(std::move(*raw));
  if (!record) return unexpected(LinkError::unexpected_response("failed to convert raw pairing file into pairing file"));
  return std::move(*record);
}

Expected<core::SecureBytes, LinkError> pair_record_to_xml(const PairingFile& record) {
  auto armoured = [](std::span<const std::uint8_t> bytes, std::string_view label) {
    return Value(bytes_of(pem_armour(bytes, label)));
  };
  Dictionary stored;
  stored.insert("DeviceCertificate", armoured(record.device_certificate, kCertificateLabel));
  stored.insert("HostPrivateKey", armoured(record.host_private_key.span(), kPrivateKeyLabel));
  stored.insert("HostCertificate", armoured(record.host_certificate, kCertificateLabel));
  stored.insert("RootPrivateKey", armoured(record.root_private_key.span(), kPrivateKeyLabel));
  stored.insert("RootCertificate", armoured(record.root_certificate, kCertificateLabel));
  stored.insert("SystemBUID", record.system_buid);
  stored.insert("HostID", record.host_id);
  if (record.escrow_bag) stored.insert("EscrowBag", *record.escrow_bag);
  stored.insert("WiFiMACAddress", record.wifi_mac_address);
  if (record.udid) stored.insert("UDID", *record.udid);
  auto xml = core::plist::write_xml(Value(std::move(stored)));
  if (!xml) return unexpected(LinkError::Plist{std::move(xml).error()});
  core::SecureBytes out(core::as_bytes(*xml));
  // xml holds both private keys, so it is overwritten once out has its own copy; wiping first
  // would lose the record.
  core::wipe(xml->data(), xml->size());
  return out;
}

}  // namespace tarnik::link
