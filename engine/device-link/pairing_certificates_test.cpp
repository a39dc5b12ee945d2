/*
 * Tests reading of the phone's key and making of the certificates against keys and parsers from
 * outside the code under test. Real keys come from the openssl command line; small DER and PEM
 * writers build the malformed or extreme ones by altering a real modulus or exponent. The results
 * are written to a temporary directory and read back by a Python script and by openssl. Fixed
 * clocks make the expected dates exact and reach both ends of the accepted time range.
 */
#include "engine/device-link/pairing_certificates.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>


#include "engine/core/encoding.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"

namespace tarnik::link {
namespace {

using test_support::bytes_of;
using test_support::command_output;

// Phone keys made by openssl, each once per test process (a 4096-bit key takes a second or so).
// openssl makes no 4097-bit key; those tests put a bit above a 4096-bit modulus.
struct PhoneKey {
  std::string rsa_public;  // "RSA PUBLIC KEY"
  std::string spki;        // the same key as "PUBLIC KEY"
};

// Both outputs are read from the same key file, so they differ only in encoding. The commands run
// while `dir` is alive, as the return value is built before it is destroyed.
PhoneKey make_phone_key(const std::string& genrsa_arguments) {
  test_support::TempDir dir;
  std::string path = (dir.path / "key.pem").string();
  command_output("openssl genrsa -out " + path + " " + genrsa_arguments + " 2>/dev/null");
  return {command_output("openssl rsa -in " + path + " -RSAPublicKey_out 2>/dev/null"),
          command_output("openssl rsa -in " + path + " -pubout 2>/dev/null")};
}

// The "-3" argument gives public exponent 3, the smallest one accepted.
const PhoneKey& e3_1024() {
  static const PhoneKey key = make_phone_key("-3 1024");
  return key;
}

// Sits exactly on the modulus limit, and serves as the base of the 4097-bit modulus.
const PhoneKey& rsa_4096() {
  static const PhoneKey key = make_phone_key("4096");
  return key;
}


// DER and PEM of an RSAPublicKey with the given magnitudes, for keys openssl will not make.
std::vector<std::uint8_t> der_element(std::uint8_t tag, std::vector<std::uint8_t> contents) {
  std::vector<std::uint8_t> out{tag};
  // Picks the shortest length form, as strict DER demands. A 1024-bit modulus with its sign byte
  // has 129 bytes and gets 81 81; a 4096-bit one has 513 and gets 82 02 01. Contents above 65,535
  // bytes are not provided for.
  if (contents.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(contents.size()));
  } else if (contents.size() < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(contents.size())});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(contents.size() >> 8), static_cast<std::uint8_t>(contents.size())});
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

std::vector<std::uint8_t> der_integer(std::vector<std::uint8_t> magnitude) {
  // The zero keeps a value with its top bit set from reading as negative. An empty magnitude
  // becomes the one byte 00, the encoding of zero, which the "zero modulus" case uses.
  if (magnitude.empty() || (magnitude[0] & 0x80)) magnitude.insert(magnitude.begin(), 0);
  return der_element(0x02, std::move(magnitude));
}

std::string pem(std::string_view label, std::span<const std::uint8_t> der) {
  std::string body = core::base64_encode(der), out = fmt::format("-----BEGIN {}-----\n", label);
  // 64 is the longest line the reader accepts.
  for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + fmt::format("-----END {}-----\n", label);
}

std::string rsa_public_pem(const std::vector<std::uint8_t>& modulus, const std::vector<std::uint8_t>& exponent) {
  // Holds the two encoded integers back to back, modulus first; the SEQUENCE header is added only
  // in the last step.
  auto sequence = der_integer(modulus);
  auto e = der_integer(exponent);
  sequence.insert(sequence.end(), e.begin(), e.end());
  return pem("RSA PUBLIC KEY", der_element(0x30, sequence));
}

// Gives the same form as the reader's magnitudes, so the two compare directly: 65536 becomes 01 00
// 00, and 0 becomes empty.
std::vector<std::uint8_t> be(std::uint64_t value) {
  std::vector<std::uint8_t> out;
  for (; value != 0; value >>= 8) out.insert(out.begin(), static_cast<std::uint8_t>(value));
  return out;
}

TEST(PairingCertificates, PhoneKeyChecks) {
  const std::string& e3 = e3_1024().rsa_public;
  auto modulus = read_phone_public_key(bytes_of(e3));
  ASSERT_TRUE(modulus) << modulus.error().text();
  EXPECT_EQ(modulus->exponent, be(3));
  const auto& n = modulus->modulus;
  auto even = n;
  // Clearing the lowest bit changes nothing but the parity, so the length of the modulus cannot be
  // the cause of the refusal.
  even.back() &= 0xfe;
  auto big = read_phone_public_key(bytes_of(rsa_4096().rsa_public));
  ASSERT_TRUE(big);
  auto n_4097 = big->modulus;
  // A 01 byte ahead of 512 full bytes gives 8 * 513 - 7 = 4097 bits, one over the limit.
  n_4097.insert(n_4097.begin(), 1);
  // All that follows the begin line, the end line included, so that another begin line can be put
  // before it.
  std::string der_body = e3.substr(e3.find('\n') + 1);

  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // Cases sit close to the limits so that one rule decides. Modulus 35 with exponent 37 passes the
  // parity and range checks and fails only the comparison of the two. The 65-bit exponent ends in
  // 3, which is what it would become if cut to 64 bits. 2^33 - 1 is the largest exponent accepted.
  const Case cases[] = {
      {"exponent 3, 1024 bits", e3, true},
      {"4096 bits", rsa_4096().rsa_public, true},
      {"4097 bits", rsa_public_pem(n_4097, big->exponent), false},
      {"a text line before the block", "the phone's key\r\n" + e3, true},
      {"a SubjectPublicKeyInfo block", e3_1024().spki, false},
      {"exponent 1", rsa_public_pem(n, be(1)), false},
      {"exponent 2", rsa_public_pem(n, be(2)), false},
      {"exponent 65536", rsa_public_pem(n, be(65536)), false},
      {"exponent 2^33", rsa_public_pem(n, be(std::uint64_t{1} << 33)), false},
      {"exponent 2^33 - 1", rsa_public_pem(n, be((std::uint64_t{1} << 33) - 1)), true},
      {"exponent of 65 bits", rsa_public_pem(n, {1, 0, 0, 0, 0, 0, 0, 0, 3}), false},
      {"exponent not below the modulus", rsa_public_pem(be(35), be(37)), false},
      {"even modulus", rsa_public_pem(even, be(65537)), false},
      {"zero modulus", rsa_public_pem({}, be(3)), false},
      {"not UTF-8", e3 + "\xff", false},
      {"the begin line inside a line", "text -----BEGIN RSA PUBLIC KEY-----\n" + der_body, false},
      {"another end label", e3.substr(0, e3.find("-----END")) + "-----END RSA KEY-----\n", false},
      {"no end line", e3.substr(0, e3.find("-----END")), false},
      {"text after the block", e3 + "more\n", false},
      {"not base64", "-----BEGIN RSA PUBLIC KEY-----\nAAA*\n-----END RSA PUBLIC KEY-----\n", false},
      {"two spaces in the label", "-----BEGIN RSA  PUBLIC KEY-----\nAAAA\n-----END RSA  PUBLIC KEY-----\n", false},
      {"a bare INTEGER", pem("RSA PUBLIC KEY", der_integer(n)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only acceptance is compared; the message is printed to help when a case goes wrong, not
    // matched.
    auto key = read_phone_public_key(bytes_of(c.text));
    EXPECT_EQ(bool(key), c.accepted) << (key ? "" : key.error().text());
  }

  // Strict DER: a negative modulus, an integer with a needless leading zero, bytes after the key.
  auto with_der = [](std::vector<std::uint8_t> der) { return pem("RSA PUBLIC KEY", der); };
  auto e = der_integer(be(3));
  std::vector<std::uint8_t> negative = der_element(0x02, n);  // n's top bit is set: negative unpadded
  negative.insert(negative.end(), e.begin(), e.end());
  // Two zero bytes in front: the first zero is the needless one, because the second alone already
  // keeps the number positive.
  std::vector<std::uint8_t> padded = der_element(0x02, [&] { auto c = n; c.insert(c.begin(), {0, 0}); return c; }());
  padded.insert(padded.end(), e.begin(), e.end());
  auto trailing = der_element(0x30, [&] { auto c = der_integer(n); c.insert(c.end(), e.begin(), e.end()); return c; }());
  // The key itself is well formed here; the extra byte lies outside the SEQUENCE.
  trailing.push_back(0);
  for (const auto& der : {der_element(0x30, negative), der_element(0x30, padded), trailing})
    EXPECT_FALSE(read_phone_public_key(bytes_of(with_der(der))));
}

// Midnight UTC on 1 January 2026. The number is repeated in the Python command and its date in the
// expected texts below, so all must change together.
std::chrono::sys_seconds new_year_2026() {
  return std::chrono::sys_seconds(std::chrono::seconds(1'767'225'600));
}
// Gives the "5 seconds early" form of the clock failure.
std::chrono::sys_seconds before_1970() {
  return std::chrono::sys_seconds(std::chrono::seconds(-5));
}
// Itself a valid date, but with the validity added it comes to 295,870,924,800, beyond the last
// second of 9999 at 253,402,300,799.
std::chrono::sys_seconds year_8000() {
  return std::chrono::sys_seconds(std::chrono::seconds(190'288'396'800));
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  test_support::write_file(path, bytes_of(text));
}

// The material checked by python3-cryptography (every field, both signatures, the key identifiers
// computed apart) and by openssl's own tools (the DER time forms, the name's string type, the key).
TEST(PairingCertificates, MadeAsOpensslAndCryptographyReadThem) {
  // Runs with the smallest exponent and with the largest modulus that the reader accepts.
  for (const std::string* phone : {&e3_1024().rsa_public, &rsa_4096().rsa_public}) {
    auto made = generate_pairing_certificates(bytes_of(*phone), new_year_2026);
    ASSERT_TRUE(made) << made.error().text();
    test_support::TempDir dir;
    write_text(dir.path / "root.pem", made->root_certificate_pem);
    write_text(dir.path / "device.pem", made->device_certificate_pem);
    write_text(dir.path / "key.pem", made->private_key_pem.view());
    write_text(dir.path / "phone.pem", *phone);
    auto file = [&](const char* name) { return (dir.path / name).string(); };
    // The script's exit status is the verdict, and its output goes to stderr. Its path is
    // relative, so the test depends on the working directory it is started in.
    EXPECT_EQ(test_support::run_command("/usr/bin/python3 pairing_cert_check.py " + file("root.pem") + " " +
                                        file("device.pem") + " " + file("key.pem") + " " + file("phone.pem") +
                                        " 1767225600 >&2")
                  .status,
              0);

    for (const char* name : {"root.pem", "device.pem"}) {
      // asn1parse shows the raw types, which the x509 text output hides: the start in 2026 has to
      // be UTCTime, the end in 5371 GeneralizedTime. 1,222,020 days after 1 January 2026 is 12
      // October 5371.
      std::string parsed = command_output("openssl asn1parse -in " + file(name));
      EXPECT_NE(parsed.find("UTCTIME           :260101000000Z"), std::string::npos) << parsed;
      EXPECT_NE(parsed.find("GENERALIZEDTIME   :53711012000000Z"), std::string::npos) << parsed;
      std::string text = command_output("openssl x509 -noout -text -in " + file(name));
      for (const char* line : {"Version: 3 (0x2)", "Serial Number: 1 (0x1)", "Not After : Oct 12 00:00:00 5371 GMT",
                               "X509v3 Basic Constraints: critical", "CA:TRUE", "X509v3 Key Usage: critical",
                               "Certificate Sign, CRL Sign"})
        EXPECT_NE(text.find(line), std::string::npos) << name << ": " << line << "\n" << text;
    }
    // Checks the string type as well as the value. Only the phone's certificate is looked at, as
    // the root's name is empty.
    EXPECT_NE(command_output("openssl asn1parse -in " + file("device.pem")).find("UTF8STRING        :Device"),
              std::string::npos);
    // Joining stderr to stdout finds the verdict on whichever stream openssl prints it.
    EXPECT_NE(command_output("openssl pkey -check -noout -in " + file("key.pem") + " 2>&1").find("Key is valid"),
              std::string::npos);
  }
}

// Uses the default system clock. The phone's key is the same both times, yet its certificate
// differs too, because a new host key signs it.
TEST(PairingCertificates, EachCallMakesANewKey) {
  auto first = generate_pairing_certificates(bytes_of(e3_1024().rsa_public));
  auto second = generate_pairing_certificates(bytes_of(e3_1024().rsa_public));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->private_key_pem.view(), second->private_key_pem.view());
  EXPECT_NE(first->root_certificate_pem, second->root_certificate_pem);
  EXPECT_NE(first->device_certificate_pem, second->device_certificate_pem);
}

// The phone's key is a good one here, so the refusal has to come from the clock. The early case
// also pins the start of the message; the late case checks only that the call fails.
TEST(PairingCertificates, ClockOutsideTheCertificateRange) {
  auto early = generate_pairing_certificates(bytes_of(e3_1024().rsa_public), before_1970);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().text().starts_with("system time before unix epoch: ")) << early.error().text();
  EXPECT_FALSE(generate_pairing_certificates(bytes_of(e3_1024().rsa_public), year_8000));
}

}  // namespace
}  // namespace tarnik::link
