// The simulated phone's own keys, certificates and TLS server side, straight on OpenSSL.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scripted_phone.hpp"

namespace tarnik::phone_sim {

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeCertificate {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FreeSsl {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;
using CertificatePtr = std::unique_ptr<X509, FreeCertificate>;
using SslPtr = std::unique_ptr<SSL, FreeSsl>;

// A new 2048-bit RSA key; throws std::runtime_error when OpenSSL fails (as every call here does).
KeyPtr new_rsa_key();
// The public key as a PKCS#1 "RSA PUBLIC KEY" PEM block, as a phone gives it.
std::string rsa_public_key_pem(EVP_PKEY* key);
std::string private_key_pem(EVP_PKEY* key);  // PKCS#8 "PRIVATE KEY"
std::string certificate_pem(X509* certificate);
// A certificate of `subject_key` named CN=`common_name`, signed by `issuer_key` in the name of
// `issuer` (itself when null), valid for ten years from an hour ago.
CertificatePtr make_certificate(EVP_PKEY* subject_key, std::string_view common_name, EVP_PKEY* issuer_key,
                                X509* issuer);
// The first certificate of a PEM text or DER bytes; null when there is none.
CertificatePtr read_certificate(const std::vector<std::uint8_t>& pem_or_der);
std::vector<std::uint8_t> certificate_der(X509* certificate);

// The server side of one TLS session on a connected socket, offering TLS 1.2 and 1.3, presenting
// `certificate` under `key` and asking the client for a certificate of its own (any: the caller
// checks it once the handshake is done).
class TlsServer final : public test_support::PhoneLink {
 public:
  // Runs the handshake; null with `why` set when it fails.
  static std::unique_ptr<TlsServer> accept(int fd, X509* certificate, EVP_PKEY* key, std::string& why);
  // The client's certificate.
  X509* peer() const;
  long send(const std::uint8_t* bytes, std::size_t size) override;
  long receive(std::uint8_t* out, std::size_t size) override;
  void end_writing() override;

 private:
  explicit TlsServer(SslPtr ssl) : ssl_(std::move(ssl)) {}
  SslPtr ssl_;
};

}  // namespace tarnik::phone_sim
