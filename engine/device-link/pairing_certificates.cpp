/*
 * Turns a phone's RSA public key into the PEM texts a pairing hands out. The phone's bytes pass
 * through stages that each narrow what the next may assume: UTF-8, one strict PEM block, strict
 * DER, then numeric limits on modulus and exponent. Only a key that passed them all is rebuilt as
 * an OpenSSL key, after which a new host key is made and signs two certificates, one of itself and
 * one of the phone's key. The local helpers share no state; failures travel back as LinkError
 * values with a message.
 */
#include "engine/device-link/pairing_certificates.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <bit>
#include <ctime>
#include <string_view>

#include "engine/core/encoding.hpp"
#include "engine/core/hash.hpp"
#include "engine/core/utf8.hpp"
#include "engine/device-link/openssl_ptr.hpp"

namespace tarnik::link {
namespace {

constexpr std::int64_t kValiditySeconds = 105'582'528'000;  // 1,222,020 days
// Upper bound for the end of validity, since certificate times carry a four-digit year.
constexpr std::int64_t kLastSecondOf9999 = 253'402'300'799;
constexpr std::size_t kMaxModulusBits = 4096;
constexpr int kNewKeyBits = 2048;

LinkError failure(std::string message) { return LinkError::Certificate{std::move(message)}; }

// The strict textual encoding of one PEM block: an encapsulation boundary "-----BEGIN label-----"
// that starts a line (text before it is allowed), base64 lines of at most 64 characters with padding
// only at the very end, and "-----END label-----" repeating the label; only white space may follow.
struct PemBlock {
  std::string label;
  // The decoded bytes, not the base64 text.
  std::vector<std::uint8_t> body;
};

// Space and tab are left out because is_valid_label treats them as separators. Bytes from 0x80 up
// fail whether char is signed (negative) or unsigned (above 0x7e).
bool is_label_char(char c) { return c >= 0x21 && c <= 0x7e && c != '-'; }

// Printable characters other than "-", words separated by one space or tab.
bool is_valid_label(std::string_view label) {
  // Starts as true so that a leading separator is refused in the same way as the second of two in
  // a row, as in "RSA  PUBLIC KEY".
  bool after_separator = true;
  for (char c : label) {
    if (c == ' ' || c == '\t') {
      if (after_separator) return false;
      after_separator = true;
    } else if (is_label_char(c)) {
      after_separator = false;
    } else {
      return false;
    }
  }
  // A trailing separator leaves the flag set and is refused. The empty label would leave it set
  // too, so it is let through explicitly.
  return label.empty() || !after_separator;
}

// The padding sign "=" is not included; decode_strict_pem splits it off before using this test.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Takes one line (without its end: LF, CRLF or CR) from `text`; nullopt when nothing is left.
std::optional<std::string_view> next_line(std::string_view& text, bool& ended_by_eol) {
  // Nothing left is not the same as an empty line: the latter comes back as an empty view.
  // `ended_by_eol` keeps its old value when nullopt is returned.
  if (text.empty()) return std::nullopt;
  std::size_t end = text.find_first_of("\r\n");
  std::string_view line = text.substr(0, end);
  ended_by_eol = end != std::string_view::npos;
  if (!ended_by_eol) {
    text = {};
  } else {
    // CRLF has to be consumed as one line end. Taking only the CR would leave the LF to appear as
    // an empty line, which the PEM body check refuses.
    std::size_t skip = (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
    text.remove_prefix(end + skip);
  }
  return line;
}

// Works through `text` by shrinking the view line by line, so `label` keeps pointing into the
// caller's bytes and is copied only into the result. Each rule is checked here rather than left to
// the base64 decoder, which sees just the joined lines and could not tell how they were split.
Expected<PemBlock, LinkError> decode_strict_pem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  // Text before the block: the boundary must open a line of its own.
  std::size_t start = 0;
  for (;;) {
    start = text.find(kBegin, start);
    if (start == std::string_view::npos) return unexpected(failure("the phone's key holds no PEM block"));
    if (start == 0 || text[start - 1] == '\n' || text[start - 1] == '\r') break;
    // A match in the middle of a line does not end the search; a later one may still open its own
    // line.
    ++start;
  }
  text.remove_prefix(start);
  bool eol = false;
  // Dereferencing is fine here: `text` now starts with the begin marker, so there is a line to
  // take.
  std::string_view begin = *next_line(text, eol);
  // The size test keeps the subtraction below from wrapping. The shortest line that passes is 11 +
  // 5 = 16 characters and gives an empty label.
  if (!eol || begin.size() < kBegin.size() + kDashes.size() || !begin.ends_with(kDashes))
    return unexpected(failure("the phone's key has a malformed PEM begin line"));
  std::string_view label = begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size());
  if (!is_valid_label(label)) return unexpected(failure("the phone's key has a malformed PEM label"));

  std::string body;
  bool padded = false;
  for (;;) {
    auto line = next_line(text, eol);
    if (!line) return unexpected(failure("the phone's key has no PEM end line"));
    // "-" is not in the base64 alphabet, so a line opening with five dashes can only be a
    // boundary. The end line need not have a line end of its own, unlike body lines.
    if (line->starts_with(kDashes)) {
      if (*line != fmt::format("{}{}{}", kEnd, label, kDashes))
        return unexpected(failure("the phone's key has a PEM end line that does not match its label"));
      break;
    }
    // `padded` still describes the previous line here, so any body line after one with "=" is
    // refused.
    if (padded || line->empty() || line->size() > 64 || !eol)
      return unexpected(failure("the phone's key has a malformed PEM body"));
    // For a line of nothing but "=" the search gives npos, and npos + 1 wraps to 0: no data
    // characters. For "AAE=" it gives 3, leaving one padding sign.
    std::size_t data = line->find_last_not_of('=') + 1;
    if (line->size() - data > 2 || !std::all_of(line->begin(), line->begin() + data, is_base64_char))
      return unexpected(failure("the phone's key has a malformed PEM body"));
    padded = data != line->size();
    body += *line;
  }
  if (text.find_first_not_of(" \t\r\n") != std::string_view::npos)
    return unexpected(failure("the phone's key has text after its PEM block"));
  // Lines may break anywhere up to 64 characters, so the multiple of four is demanded of the
  // joined text and not of each line.
  if (body.size() % 4 != 0) return unexpected(failure("the phone's key has a malformed PEM body"));
  auto bytes = core::base64_decode(body);
  if (!bytes) return unexpected(failure("the phone's key has a malformed PEM body"));
  return PemBlock{std::string(label), std::move(*bytes)};
}

// Strict DER: one element of tag `tag` at the front of `der`; its contents, `der` moved past it.
std::optional<std::span<const std::uint8_t>> take_der(std::span<const std::uint8_t>& der, std::uint8_t tag) {
  // `der` moves only on success; after nullopt it still stands at the refused element.
  if (der.size() < 2 || der[0] != tag) return std::nullopt;
  std::size_t length = der[1];
  std::size_t header = 2;
  // Long form: the low bits of the first byte count the length bytes that follow. 0x82 0x01 0x0a
  // means two bytes, length 0x010a = 266, header 4. A count of 0 (indefinite length), more than 4
  // bytes or a leading zero byte is refused.
  if (length >= 0x80) {
    std::size_t count = length - 0x80;
    if (count == 0 || count > 4 || der.size() < 2 + count || der[2] == 0) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | der[2 + i];
    if (length < 0x80) return std::nullopt;  // the short form was required
    header += count;
  }
  // Compared by subtraction, which cannot wrap because the header was already found to fit,
  // whereas header + length might on a narrow size_t.
  if (der.size() - header < length) return std::nullopt;
  auto contents = der.subspan(header, length);
  der = der.subspan(header + length);
  return contents;
}

// A DER INTEGER that must be positive: its magnitude without the leading zero.
std::optional<std::vector<std::uint8_t>> take_positive_integer(std::span<const std::uint8_t>& der) {
  // `der` is past the integer once this succeeds, even if a later check refuses the value.
  auto contents = take_der(der, 0x02);
  if (!contents || contents->empty()) return std::nullopt;
  if ((*contents)[0] & 0x80) return std::nullopt;  // negative
  // A leading zero is allowed only where the next byte has its top bit set, as in 00 80. The
  // single byte 00 also passes and ends up as an empty magnitude, so zero is left for
  // check_phone_key to refuse.
  if (contents->size() > 1 && (*contents)[0] == 0 && !((*contents)[1] & 0x80)) return std::nullopt;  // not minimal
  auto magnitude = *contents;
  while (!magnitude.empty() && magnitude[0] == 0) magnitude = magnitude.subspan(1);
  return std::vector<std::uint8_t>(magnitude.begin(), magnitude.end());
}

// Relies on there being no leading zero bytes. For 01 00 01 (65537) it gives 8 * 3 - 7 = 17.
std::size_t bit_length(const std::vector<std::uint8_t>& magnitude) {
  if (magnitude.empty()) return 0;
  return 8 * magnitude.size() - std::countl_zero(magnitude[0]);
}

// Zero is the empty magnitude and counts as not odd, which is how a zero modulus gets refused.
bool is_odd(const std::vector<std::uint8_t>& magnitude) { return !magnitude.empty() && (magnitude.back() & 1); }

// The longer magnitude is the larger number only because leading zeros were stripped. At equal
// length, comparing unsigned bytes from the front is numeric order.
bool less_than(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Expects magnitudes as take_positive_integer returns them. The limits also keep the int casts in
// bignum() in range: a modulus is at most 512 bytes.
Expected<void, LinkError> check_phone_key(const PhonePublicKey& key) {
  if (bit_length(key.modulus) > kMaxModulusBits)
    return unexpected(failure("the phone's key has a modulus of more than 4096 bits"));
  if (!is_odd(key.modulus)) return unexpected(failure("the phone's key has an even modulus"));
  // Must come before the loop below, which would shift the top bits out: 01 00 00 00 00 00 00 00
  // 03 would be read as 3 and pass.
  if (bit_length(key.exponent) > 64) return unexpected(failure("the phone's key has an exponent beyond 64 bits"));
  std::uint64_t exponent = 0;
  for (std::uint8_t byte : key.exponent) exponent = (exponent << 8) | byte;
  // An empty exponent, meaning zero, leaves 0 here and fails as even. The largest accepted value
  // is 2^33 - 1.
  if (exponent % 2 == 0 || exponent < 3 || exponent >= (std::uint64_t{1} << 33))
    return unexpected(failure("the phone's key has an exponent that is even, below 3 or at least 2^33"));
  if (!less_than(key.exponent, key.modulus))
    return unexpected(failure("the phone's key has an exponent not below its modulus"));
  return {};
}

// Null when OpenSSL cannot allocate; public_key_of tests for it.
BignumPtr bignum(const std::vector<std::uint8_t>& magnitude) {
  return BignumPtr(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr));
}

// Call only with a key that check_phone_key accepted. The builder refers to `n` and `e` until
// OSSL_PARAM_BLD_to_param has run, so both have to outlive that call.
Expected<PkeyPtr, LinkError> public_key_of(const PhonePublicKey& key) {
  BignumPtr n = bignum(key.modulus), e = bignum(key.exponent);
  std::unique_ptr<OSSL_PARAM_BLD, OpenSslFree<OSSL_PARAM_BLD_free>> builder(OSSL_PARAM_BLD_new());
  if (!n || !e || !builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return unexpected(failure("the phone's key could not be taken in"));
  std::unique_ptr<OSSL_PARAM, OpenSslFree<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return unexpected(failure("the phone's key could not be taken in: " + openssl_error_text("no detail")));
  return PkeyPtr(made);
}

// An OpenSSL error ends the loop with a failure; only a key whose modulus is not exactly 2048 bits
// long leads to another round, and that key is dropped.
Expected<PkeyPtr, LinkError> make_host_key() {
  for (;;) {
    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), kNewKeyBits) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_primes(context.get(), 2) != 1 || EVP_PKEY_generate(context.get(), &made) != 1)
      return unexpected(failure("the host key could not be made: " + openssl_error_text("no detail")));
    PkeyPtr key(made);
    if (EVP_PKEY_get_bits(key.get()) == kNewKeyBits) return key;  // the default exponent is 65537
  }
}

using Asn1OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, OpenSslFree<ASN1_OCTET_STRING_free>>;
using Asn1BitPtr = std::unique_ptr<ASN1_BIT_STRING, OpenSslFree<ASN1_BIT_STRING_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, OpenSslFree<BASIC_CONSTRAINTS_free>>;

// The certificate must already hold its subject key, since the identifier is hashed from it, and
// must not be signed yet, since the signature covers the extensions. Appending in this order fixes
// their order in the encoding.
Expected<void, LinkError> add_extensions(X509* certificate) {
  // subjectKeyIdentifier: SHA-1 of the subjectPublicKey BIT STRING's contents (the DER RSAPublicKey).
  const ASN1_BIT_STRING* key_bits = X509_get0_pubkey_bitstr(certificate);
  if (key_bits == nullptr) return unexpected(failure("the certificate has no public key"));
  auto digest = core::sha1({ASN1_STRING_get0_data(key_bits), static_cast<std::size_t>(ASN1_STRING_length(key_bits))});
  if (!digest) return unexpected(failure(digest.error().text()));
  Asn1OctetPtr identifier(ASN1_OCTET_STRING_new());
  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  Asn1BitPtr usage(ASN1_BIT_STRING_new());
  if (!identifier || !constraints || !usage ||
      ASN1_OCTET_STRING_set(identifier.get(), digest->data(), static_cast<int>(digest->size())) != 1)
    return unexpected(failure("the certificate's extensions could not be made"));
  // 0xff is how DER writes TRUE. The path length is left unset, so none is encoded.
  constraints->ca = 0xff;
  constexpr int kKeyCertSign = 5, kCrlSign = 6;
  // Bit 0 is the most significant bit of a BIT STRING, so bits 5 and 6 give the byte 0x04 | 0x02 =
  // 0x06.
  if (ASN1_BIT_STRING_set_bit(usage.get(), kKeyCertSign, 1) != 1 || ASN1_BIT_STRING_set_bit(usage.get(), kCrlSign, 1) != 1 ||
      X509_add1_ext_i2d(certificate, NID_subject_key_identifier, identifier.get(), 0, X509V3_ADD_APPEND) != 1 ||
      X509_add1_ext_i2d(certificate, NID_basic_constraints, constraints.get(), 1, X509V3_ADD_APPEND) != 1 ||
      X509_add1_ext_i2d(certificate, NID_key_usage, usage.get(), 1, X509V3_ADD_APPEND) != 1)
    return unexpected(failure("the certificate's extensions could not be made"));
  return {};
}

// Whole seconds since 1970 of the clock's reading, or why it cannot stand in a certificate.
Expected<std::int64_t, LinkError> seconds_now(WallClock clock) {
  std::int64_t seconds = clock().time_since_epoch().count();
  if (seconds < 0)
    return unexpected(failure(fmt::format("system time before unix epoch: {} seconds early", -seconds)));
  // The latest accepted reading is 253,402,300,799 - 105,582,528,000 = 147,819,772,799.
  // Subtracting the constants avoids an overflow that adding to a huge reading could cause.
  if (seconds > kLastSecondOf9999 - kValiditySeconds)
    return unexpected(failure("the certificate's validity would end after the year 9999"));
  return seconds;
}

// A v3 certificate of `subject_key`, signed by `signing_key`, named CN=`common_name` (or the empty
// name) as subject and issuer alike.
Expected<X509Ptr, LinkError> build_certificate(EVP_PKEY* signing_key, EVP_PKEY* subject_key,
                                               std::optional<std::string_view> common_name, WallClock clock) {
  // Read anew for each certificate, so the two of one pairing may start a second apart.
  std::int64_t now = TRY(seconds_now(clock));
  X509Ptr certificate(X509_new());
  X509NamePtr name(X509_NAME_new());
  if (!certificate || !name) return unexpected(failure("the certificate could not be made"));
  // With nullopt the name keeps no entries, which is the empty name. The setters below copy it, so
  // one object serves as both subject and issuer.
  if (common_name &&
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(common_name->data()),
                                 static_cast<int>(common_name->size()), -1, 0) != 1)
    return unexpected(failure("the certificate's name could not be made"));
  if (X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) != 1 ||
      X509_set_subject_name(certificate.get(), name.get()) != 1 ||
      X509_set_issuer_name(certificate.get(), name.get()) != 1 ||
      // UTCTime before 2050, GeneralizedTime from then on.
      ASN1_TIME_set(X509_getm_notBefore(certificate.get()), static_cast<time_t>(now)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(certificate.get()), static_cast<time_t>(now + kValiditySeconds)) == nullptr ||
      X509_set_pubkey(certificate.get(), subject_key) != 1)
    return unexpected(failure("the certificate could not be made: " + openssl_error_text("no detail")));
  TRY_VOID(add_extensions(certificate.get()));
  // Has to be the last change to the certificate, as the signature covers all the fields set
  // above. X509_sign returns the signature's size, hence the test for <= 0 instead of != 1.
  if (X509_sign(certificate.get(), signing_key, EVP_sha256()) <= 0)
    return unexpected(failure("the certificate could not be signed: " + openssl_error_text("no detail")));
  return certificate;
}

// PEM of a memory BIO's contents.
std::string_view bio_text(BIO* bio) {
  // The view points into the BIO's own buffer and dies with it; callers copy it before their BIO
  // is freed.
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return {data, static_cast<std::size_t>(size)};
}

Expected<std::string, LinkError> certificate_to_pem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
    return unexpected(failure("the certificate could not be written as PEM"));
  return std::string(bio_text(bio.get()));
}

// The text goes from the secure BIO straight into a SecureString, with no ordinary std::string
// between them. Passing no cipher and no passphrase writes the key unencrypted.
Expected<core::SecureString, LinkError> private_key_to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_secmem()));  // wiped when freed
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return unexpected(failure("the private key could not be written as PEM"));
  return core::SecureString(bio_text(bio.get()));
}

}  // namespace

// floor, not a cast that truncates: half a second before 1970 becomes -1, which seconds_now
// refuses, while truncation would make it 0.
std::chrono::sys_seconds system_clock_seconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

Expected<PhonePublicKey, LinkError> read_phone_public_key(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!core::is_valid_utf8(text)) return unexpected(failure("the phone's key is not UTF-8 text"));
  auto block = decode_strict_pem(text);
  if (!block) return unexpected(std::move(block).error());
  if (block->label != "RSA PUBLIC KEY")
    return unexpected(failure(fmt::format("the phone's key is labelled \"{}\", not \"RSA PUBLIC KEY\"", block->label)));
  std::span<const std::uint8_t> der = block->body;
  auto sequence = take_der(der, 0x30);
  // `der` must be empty after the SEQUENCE, so a single byte behind the key is enough to refuse
  // it.
  if (!sequence || !der.empty()) return unexpected(failure("the phone's key is not a DER RSAPublicKey"));
  PhonePublicKey key;
  auto modulus = take_positive_integer(*sequence);
  // The integers are taken in their encoded order, each call moving `*sequence` on; the exponent
  // is not tried once the modulus has failed.
  auto exponent = modulus ? take_positive_integer(*sequence) : std::nullopt;
  if (!modulus || !exponent || !sequence->empty())
    return unexpected(failure("the phone's key is not a DER RSAPublicKey"));
  key.modulus = std::move(*modulus);
  key.exponent = std::move(*exponent);
  TRY_VOID(check_phone_key(key));
  return key;
}

// The phone's key is checked first because making an RSA key is the slow step. The clock is first
// read while building the root certificate, so an unusable clock is reported only after a host key
// was made. That key leaves this function only as PEM text.
Expected<PairingCertificates, LinkError> generate_pairing_certificates(
    std::span<const std::uint8_t> device_public_key, WallClock clock) {
  PhonePublicKey phone = TRY(read_phone_public_key(device_public_key));
  PkeyPtr phone_key = TRY(public_key_of(phone));
  PkeyPtr host_key = TRY(make_host_key());
  X509Ptr root = TRY(build_certificate(host_key.get(), host_key.get(), std::nullopt, clock));
  X509Ptr device = TRY(build_certificate(host_key.get(), phone_key.get(), "Device", clock));
  std::string root_pem = TRY(certificate_to_pem(root.get()));
  std::string device_pem = TRY(certificate_to_pem(device.get()));
  core::SecureString key_pem = TRY(private_key_to_pem(host_key.get()));
  return PairingCertificates{std::move(root_pem), std::move(device_pem), std::move(key_pem)};
}

}  // namespace tarnik::link
