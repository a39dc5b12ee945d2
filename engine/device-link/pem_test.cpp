#include "engine/device-link/pem.hpp"

#include <gtest/gtest.h>

#include "tests/support/certificates.hpp"
#include "tests/support/expected.hpp"
#include "tests/support/files.hpp"

namespace tarnik::link {
namespace {

using test_support::Base64Form;
using test_support::Bytes;
using test_support::bytes_of;
using test_support::error_of;
using test_support::python_base64;

std::string text_of(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

const test_support::TestCertificate& certificate() {
  static const test_support::TestCertificate made = test_support::make_test_certificate("pem test");
  return made;
}

TEST(PemArmour, TextAndBytesAgainstPythonBase64) {
  const Bytes& der = certificate().der;
  Bytes binary_key = {0x00, 0xFF, 0x10, 0x80, 0x7F, 0xC3, 0x28};
  Bytes long_base64(bytes_of(std::string(130, 'A')));
  struct Case {
    const char* name;
    Bytes input;
    std::string_view label;
    std::string expected;
  };
  const Case cases[] = {
      {"PEM text stays as it is", bytes_of(certificate().pem), kCertificateLabel, certificate().pem},
      {"BEGIN and END anywhere in UTF-8", bytes_of("x-----BEGINy-----ENDz"), kCertificateLabel, "x-----BEGINy-----ENDz"},
      {"raw DER is encoded", der, kCertificateLabel, python_base64(der, Base64Form::Armour, "CERTIFICATE")},
      {"binary key bytes are encoded", binary_key, kPrivateKeyLabel, python_base64(binary_key, Base64Form::Armour, "PRIVATE KEY")},
      {"base64 with CR LF loses its breaks", bytes_of(python_base64(der, Base64Form::CrLf)), kCertificateLabel,
       python_base64(der, Base64Form::Armour, "CERTIFICATE")},
      {"spaces go, a tab and U+3000 stay", bytes_of("QU JD\tRE\u3000VG\n"), kCertificateLabel,
       "-----BEGIN CERTIFICATE-----\nQUJD\tRE\u3000VG\n-----END CERTIFICATE-----"},
      {"64 characters make one line", Bytes(long_base64.begin(), long_base64.begin() + 64), kCertificateLabel,
       "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') + "\n-----END CERTIFICATE-----"},
      {"130 characters make three lines", long_base64, kCertificateLabel,
       "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') + "\n" + std::string(64, 'A') + "\nAA\n-----END CERTIFICATE-----"},
      {"empty input gives one empty line", {}, kPrivateKeyLabel, "-----BEGIN PRIVATE KEY-----\n\n-----END PRIVATE KEY-----"},
      {"only BEGIN is not PEM", bytes_of("-----BEGIN x"), kCertificateLabel,
       python_base64(bytes_of("-----BEGIN x"), Base64Form::Armour, "CERTIFICATE")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(pem_armour(c.input, c.label).span()), c.expected);
  }
}

TEST(ReadPemBlock, TheFirstCertificateSectionAgainstOpenssl) {
  const std::string& pem = certificate().pem;
  std::string key = certificate().key_pem;
  std::string cr_only = pem;
  std::replace(cr_only.begin(), cr_only.end(), '\n', '\r');
  std::string body = pem.substr(pem.find('\n') + 1, pem.find("-----END") - pem.find('\n') - 1);
  struct Case {
    const char* name;
    std::string text;
    bool reads;  // to the certificate's DER, else fails
  };
  const Case cases[] = {
      {"a certificate", pem, true},
      {"after a private key and other lines", "note\n" + key + "\r\n" + pem, true},
      {"lines ended by carriage returns", cr_only, true},
      {"the armour's own form", text_of(pem_armour(certificate().der, kCertificateLabel).span()), true},
      {"only a private key", key, false},
      {"no end line", pem.substr(0, pem.find("-----END")), false},
      {"an end line of another label", "-----BEGIN CERTIFICATE-----\n" + body + "-----END PRIVATE KEY-----\n", false},
      {"a body that is not base64", "-----BEGIN CERTIFICATE-----\n*not base64*\n-----END CERTIFICATE-----", false},
      {"no PEM at all", "MIIB", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto der = read_pem_block(bytes_of(c.text));
    if (c.reads) {
      ASSERT_TRUE(der) << der.error().text();
      EXPECT_EQ(*der, certificate().der);
    } else {
      EXPECT_FALSE(error_of(der).text().empty());
    }
  }
}

TEST(PemArmour, EveryStoredFormOfACertificateReadsToTheSameDer) {
  const Bytes& der = certificate().der;
  const Bytes forms[] = {der, bytes_of(certificate().pem), bytes_of(python_base64(der, Base64Form::CrLf)),
                         bytes_of(python_base64(der, Base64Form::Plain))};
  for (const auto& form : forms) {
    auto read = read_pem_block(pem_armour(form, kCertificateLabel).span());
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, der);
  }
}

}  // namespace
}  // namespace tarnik::link
