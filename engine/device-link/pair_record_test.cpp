/*
 * Checks the reading and writing of pair records against freshly made certificates, with Python's
 * plistlib as a second reader of what is written. The record cases start from one pair:
 * stored_record(), a dictionary with every key, and expected_record(), the PairingFile it must
 * read to. Reading cases change the dictionary through edited() or alter the finished bytes, then
 * expect either an equal record or one of two error texts. Writing cases go from the PairingFile
 * to XML and look at what plistlib reports.
 */
#include "engine/device-link/pair_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "engine/core/encoding.hpp"
#include "engine/core/plist/plist.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/command.hpp"
#include "tests/support/expected.hpp"
#include "tests/support/files.hpp"
#include "tests/support/source_paths.hpp"

namespace tarnik::link {
namespace {

using core::plist::Array;
using core::plist::Data;
using core::plist::Date;
using core::plist::Dictionary;
using core::plist::Value;
using test_support::Base64Form;
using test_support::Bytes;
using test_support::bytes_of;
using test_support::python_base64;
using test_support::error_of;


struct Certificates {
  test_support::TestCertificate device = test_support::make_test_certificate("device");
  test_support::TestCertificate host = test_support::make_test_certificate("host");
  test_support::TestCertificate root = test_support::make_test_certificate("root");
};

// Made on the first call and shared for the whole run. Stored and expected records must come from
// the same certificates, because a set made anew could differ and the comparisons would fail.
const Certificates& certificates() {
  static const Certificates made;
  return made;
}

const Bytes kEscrowBag = {0x00, 0x01, 0xFE, 0xFF};

// The record every case starts from: certificates and keys as PEM, every key present, in table order.
Dictionary stored_record() {
  const Certificates& c = certificates();
  Dictionary d;
  d.insert("DeviceCertificate", Data(bytes_of(c.device.pem)));
  d.insert("HostPrivateKey", Data(bytes_of(c.host.key_pem)));
  d.insert("HostCertificate", Data(bytes_of(c.host.pem)));
  d.insert("RootPrivateKey", Data(bytes_of(c.root.key_pem)));
  d.insert("RootCertificate", Data(bytes_of(c.root.pem)));
  d.insert("SystemBUID", "104F06B6-0EFD-2064-26BF-35FFF8C6CD33");
  d.insert("HostID", "5B8F5B48-1C2B-4F8E-9B7A-0A4C1E2D3F40");
  d.insert("EscrowBag", Data(kEscrowBag));
  d.insert("WiFiMACAddress", "aa:bb:cc:dd:ee:ff");
  d.insert("UDID", "00008030-001A2B3C4D5E6F70");
  return d;
}

// What stored_record() reads to, the certificates' DER as openssl writes it.
PairingFile expected_record() {
  const Certificates& c = certificates();
  // Filled by position in field order. The keys are expected as their PEM text and the
  // certificates as DER, the same asymmetry the reader has.
  return PairingFile{
      c.device.der, core::SecureBytes(core::as_bytes(c.host.key_pem)), c.host.der,
      core::SecureBytes(core::as_bytes(c.root.key_pem)), c.root.der, "104F06B6-0EFD-2064-26BF-35FFF8C6CD33",
      "5B8F5B48-1C2B-4F8E-9B7A-0A4C1E2D3F40", kEscrowBag, "aa:bb:cc:dd:ee:ff",
      "00008030-001A2B3C4D5E6F70",
  };
}

Bytes xml_of(const Dictionary& d) {
  std::string xml = *core::plist::write_xml(Value(d));
  return bytes_of(xml);
}

Bytes binary_of(const Dictionary& d) { return *core::plist::write_binary(Value(d)); }

// stored_record() as XML with `edit` made to its dictionary.
std::function<Bytes()> edited(std::function<void(Dictionary&)> edit) {
  // Nothing is built until the returned function runs, and each run edits a fresh record, so cases
  // cannot affect one another. The edit is captured by value because the parameter is gone by
  // then.
  return [edit] {
    Dictionary d = stored_record();
    edit(d);
    return xml_of(d);
  };
}

void remove(Dictionary& d, std::string_view key) {
  std::erase_if(d.entries(), [key](const auto& entry) { return entry.key == key; });
}

constexpr char kParseFailure[] = "unexpected response from device: failed to parse raw pairing file from bytes";
constexpr char kConvertFailure[] = "unexpected response from device: failed to convert raw pairing file into pairing file";

TEST(PairingFileFromBytes, StoredFormsOfOneRecord) {
  const Certificates& c = certificates();
  PairingFile without_optionals = expected_record();
  without_optionals.escrow_bag.reset();
  without_optionals.udid.reset();
  std::string xml_text;
  {
    Bytes xml = xml_of(stored_record());
    xml_text.assign(xml.begin(), xml.end());
  }
  // The XML with one more entry: the writer refuses a key it holds already.
  auto with_twice = [&xml_text](std::string_view key, std::string_view value) {
    std::string twice = xml_text;
    std::string entry = "\t<key>" + std::string(key) + "</key>\n\t<string>" + std::string(value) + "</string>\n";
    // Goes in before the first closing dict tag, which is the record's own because stored_record()
    // nests no dictionary. The added value is a plain string, so for HostID only the repetition
    // can be at fault.
    twice.insert(twice.find("</dict>"), entry);
    return bytes_of(twice);
  };

  struct Case {
    const char* name;
    std::function<Bytes()> stored;
    // A pointer lets many cases share one expected record, which is move-only; the record must
    // outlive the table.
    const PairingFile* reads_to;  // or nullptr with `error`
    const char* error = "";
  };
  PairingFile expected = expected_record();
  const Case cases[] = {
      {"PEM certificates", edited([](Dictionary&) {}), &expected},
      {"raw DER certificates", edited([&](Dictionary& d) {
         d.set("DeviceCertificate", Data(c.device.der));
         d.set("HostCertificate", Data(c.host.der));
         d.set("RootCertificate", Data(c.root.der));
       }), &expected},
      {"bare base64 with CR LF and on one line", edited([&](Dictionary& d) {
         // One record mixes three forms: base64 in CR LF lines for the device, a single line for
         // the host, and PEM still for the root.
         d.set("DeviceCertificate", Data(bytes_of(python_base64(c.device.der, Base64Form::CrLf))));
         d.set("HostCertificate", Data(bytes_of(python_base64(c.host.der, Base64Form::Plain))));
       }), &expected},
      {"a PRIVATE KEY block before the certificate", edited([&](Dictionary& d) {
         // The block wanted is the second one, so the reader has to choose by label instead of
         // taking whatever comes first.
         d.set("DeviceCertificate", Data(bytes_of(c.device.key_pem + c.device.pem)));
       }), &expected},
      {"extra keys of every type", edited([](Dictionary& d) {
         Dictionary nested;
         // A HostID inside another dictionary is neither a duplicate nor a value of the wrong
         // type, since only the top level is matched against the names.
         nested.insert("HostID", Array{Value(1), Value("x")});
         d.insert("DevicePublicKey", Data(bytes_of("not read")));
         d.insert("Nested", std::move(nested));
         d.insert("Count", 3);
         d.insert("When", Date{1.5});
         d.insert("Flag", true);
         // If case were ignored, this would be a second HostID and fail the read.
         d.insert("hostid", 7);  // names are matched case for case
       }), &expected},
      {"text fields as data holding UTF-8", edited([](Dictionary& d) {
         d.set("HostID", Data(bytes_of("5B8F5B48-1C2B-4F8E-9B7A-0A4C1E2D3F40")));
         d.set("UDID", Data(bytes_of("00008030-001A2B3C4D5E6F70")));
       }), &expected},
      {"no EscrowBag and no UDID", edited([](Dictionary& d) {
         remove(d, "EscrowBag");
         remove(d, "UDID");
       }), &without_optionals},
      {"the binary form", [] { return binary_of(stored_record()); }, &expected},
      {"no WiFiMACAddress", edited([](Dictionary& d) { remove(d, "WiFiMACAddress"); }), nullptr, kParseFailure},
      {"HostID twice", [&] { return with_twice("HostID", "again"); }, nullptr, kParseFailure},
      {"DeviceCertificate as a string holding PEM", edited([&](Dictionary& d) { d.set("DeviceCertificate", c.device.pem); }),
       nullptr, kParseFailure},
      {"HostID as data that is not UTF-8", edited([](Dictionary& d) { d.set("HostID", Data{0xFF, 0xFE}); }), nullptr,
       kParseFailure},
      {"EscrowBag as a string", edited([](Dictionary& d) { d.set("EscrowBag", "bag"); }), nullptr, kParseFailure},
      {"UDID as an integer", edited([](Dictionary& d) { d.set("UDID", 8030); }), nullptr, kParseFailure},
      {"HostPrivateKey as an array", edited([](Dictionary& d) { d.set("HostPrivateKey", Array{}); }), nullptr, kParseFailure},
      {"bytes after the XML", [] {
         Bytes xml = xml_of(stored_record());
         // One byte is enough: the document before it is complete and valid, so only the trailing
         // data can cause the failure.
         xml.push_back('x');
         return xml;
       }, nullptr, kParseFailure},
      {"bytes after the binary form", [] {
         Bytes binary = binary_of(stored_record());
         binary.push_back(0);
         return binary;
       }, nullptr, kParseFailure},
      {"an array at the top", [] { return bytes_of(*core::plist::write_xml(Value(Array{Value(stored_record())}))); },
       nullptr, kParseFailure},
      {"not a property list", [] { return bytes_of("DeviceCertificate"); }, nullptr, kParseFailure},
      {"a certificate holding only a private key", edited([&](Dictionary& d) {
         // This is data and well-formed PEM, so it passes the dictionary stage and fails only when
         // a certificate block is looked for, hence the other message.
         d.set("HostCertificate", Data(bytes_of(c.host.key_pem)));
       }), nullptr, kConvertFailure},
      {"a root certificate that is not base64", edited([](Dictionary& d) {
         d.set("RootCertificate", Data(bytes_of("-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----")));
       }), nullptr, kConvertFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = pairing_file_from_bytes(c.stored());
    if (c.reads_to != nullptr) {
      ASSERT_TRUE(record) << record.error().text();
      EXPECT_TRUE(*record == *c.reads_to);
    } else {
      ASSERT_FALSE(record) << c.name;
      LinkError error = record.error();
      EXPECT_TRUE(error.is<LinkError::UnexpectedResponse>());
      EXPECT_EQ(error.text(), c.error);
    }
  }
}

// plistlib's reading of a stored record, as pair_record_oracle.py prints it.
nlohmann::json read_by_plistlib(std::span<const std::uint8_t> stored) {
  // Lives until the function returns, so the file is still there while the script reads it.
  test_support::TempDir dir;
  test_support::write_file(dir.path / "record.plist", stored);
  return nlohmann::json::parse(test_support::command_output(
      "/usr/bin/python3 " + test_support::source_file("engine/device-link/pair_record_oracle.py") + " '" +
      (dir.path / "record.plist").string() + "'"));
}

std::string hex_of(std::string_view text) { return core::hex_encode(core::as_bytes(text)); }

TEST(PairRecordToXml, PlistlibReadsKeysTypesAndOrder) {
  const Certificates& c = certificates();
  auto stored = pair_record_to_xml(expected_record());
  ASSERT_TRUE(stored) << stored.error().text();
  nlohmann::json read = read_by_plistlib(stored->span());
  EXPECT_TRUE(read["xml_head"].get<bool>());
  struct Entry {
    const char* key;
    const char* type;
    std::string value;  // a string's value, a key's bytes in hex, or a certificate's DER in hex
  };
  // Listed in the order the keys must appear, since the loop compares by index. Certificates are
  // given as DER in hex, but private keys as the hex of their PEM text, because a key already held
  // as PEM is written unchanged.
  const Entry entries[] = {
      {"DeviceCertificate", "bytes", core::hex_encode(c.device.der)},
      {"HostPrivateKey", "bytes", hex_of(c.host.key_pem)},
      {"HostCertificate", "bytes", core::hex_encode(c.host.der)},
      {"RootPrivateKey", "bytes", hex_of(c.root.key_pem)},
      {"RootCertificate", "bytes", core::hex_encode(c.root.der)},
      {"SystemBUID", "str", "104F06B6-0EFD-2064-26BF-35FFF8C6CD33"},
      {"HostID", "str", "5B8F5B48-1C2B-4F8E-9B7A-0A4C1E2D3F40"},
      {"EscrowBag", "bytes", core::hex_encode(kEscrowBag)},
      {"WiFiMACAddress", "str", "aa:bb:cc:dd:ee:ff"},
      {"UDID", "str", "00008030-001A2B3C4D5E6F70"},
  };
  // ASSERT, not EXPECT, because the loop below indexes both lists up to this size.
  ASSERT_EQ(read["entries"].size(), std::size(entries));
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    const nlohmann::json& got = read["entries"][i];
    SCOPED_TRACE(entries[i].key);
    EXPECT_EQ(got["key"], entries[i].key);
    EXPECT_EQ(got["type"], entries[i].type);
    std::string key = entries[i].key;
    // Matches the three certificate keys only, as the private keys end in "Key".
    if (key.ends_with("Certificate")) {
      // A member the script did not give becomes an empty string, which fails the comparison
      // instead of throwing.
      EXPECT_EQ(got.value("label", ""), "CERTIFICATE");
      EXPECT_EQ(got.value("der", ""), entries[i].value);
    } else {
      // The script puts text under "value" and bytes under "hex": HostID is compared as a string,
      // EscrowBag as four bytes in hex.
      EXPECT_EQ(got.value(got["type"] == "str" ? "value" : "hex", ""), entries[i].value);
    }
  }
  // Read back, the record is the one written.
  auto again = pairing_file_from_bytes(stored->span());
  // The round trip is exact here because the certificates started as DER and the keys as PEM.
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(*again == expected_record());
}

TEST(PairRecordToXml, AbsentKeysAreLeftOutAndBinaryKeysArmoured) {
  PairingFile record = expected_record();
  record.escrow_bag.reset();
  record.udid.reset();
  // Not a PEM block, so unlike the host key it has to be armoured on writing.
  const Bytes binary_key = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0xFF};
  record.root_private_key = core::SecureBytes(binary_key);
  auto stored = pair_record_to_xml(record);
  ASSERT_TRUE(stored) << stored.error().text();
  nlohmann::json read = read_by_plistlib(stored->span());
  std::vector<std::string> keys;
  for (const auto& entry : read["entries"]) keys.push_back(entry["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"DeviceCertificate", "HostPrivateKey", "HostCertificate", "RootPrivateKey",
                                            "RootCertificate", "SystemBUID", "HostID", "WiFiMACAddress"}));
  // Entry 3 is RootPrivateKey, as the list just above fixes; dropping the optional keys moves only
  // WiFiMACAddress, from 8 to 7.
  const nlohmann::json& root_key = read["entries"][3];
  EXPECT_EQ(root_key.value("label", ""), "PRIVATE KEY");
  EXPECT_EQ(root_key.value("der", ""), core::hex_encode(binary_key));
}

TEST(PairRecordToXml, TextThatIsNotUtf8IsRefused) {
  PairingFile record = expected_record();
  // Neither byte can occur in UTF-8, so the property-list writer refuses the string and its error
  // arrives wrapped as Plist.
  record.host_id = "\xFF\xFE";
  EXPECT_TRUE(error_of(pair_record_to_xml(record)).is<LinkError::Plist>());
}

TEST(PairingFile, DebugFormNamesTheFieldsOnlyAndACloneIsEqual) {
  PairingFile record = expected_record();
  EXPECT_EQ(debug_form(record),
            "PairingFile { device_certificate, host_private_key, host_certificate, root_private_key, root_certificate, "
            "system_buid, host_id, escrow_bag, wifi_mac_address, udid }");
  PairingFile copy = clone_pairing_file(record);
  EXPECT_TRUE(copy == record);
  EXPECT_NE(copy.host_private_key.data(), record.host_private_key.data());
  // Clearing one side tells two things: with shared storage both would be empty and still equal,
  // and if the root key were left out of the comparison they would be equal too.
  copy.root_private_key.clear();
  EXPECT_FALSE(copy == record);
}

TEST(PairRecordKey, ExactNamesOnly) {
  EXPECT_EQ(pair_record_key_from_str("DeviceCertificate"), PairRecordKey::DeviceCertificate);
  EXPECT_EQ(pair_record_key_from_str("UDID"), PairRecordKey::UDID);
  EXPECT_EQ(pair_record_key_from_bytes(core::as_bytes("WiFiMACAddress")), PairRecordKey::WiFiMACAddress);
  EXPECT_EQ(pair_record_key_from_str("udid"), std::nullopt);
  EXPECT_EQ(pair_record_key_from_str("HostID "), std::nullopt);
  // The length 7 keeps the NUL in the view; without it the view would stop after six characters
  // and match HostID.
  EXPECT_EQ(pair_record_key_from_bytes(core::as_bytes(std::string_view("HostID\0", 7))), std::nullopt);
}

}  // namespace
}  // namespace tarnik::link
