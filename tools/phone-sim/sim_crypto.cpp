/*
 * Makes RSA keys and certificates, writes them as PEM or DER, and runs the server end of a TLS
 * session. A key from new_rsa_key can go into make_certificate, and both then into
 * TlsServer::accept, which gives a session only after a finished handshake. The makers and
 * encoders throw through fail; read_certificate and the TLS calls report failure by what they
 * return.
 */
#include "tools/phone-sim/sim_crypto.hpp"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <stdexcept>

namespace tarnik::phone_sim {
namespace {

struct FreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, FreeBio>;
struct FreeContext {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// The queue is emptied because SSL_get_error also looks at it: an old entry left on this thread
// could make a later TLS read look like a protocol failure.
[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(std::string("phone simulator: ") + what);
}

// The bytes still belong to the BIO, so they are copied out while the caller keeps it alive.
std::string text_of(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Any client certificate passes the handshake; the lockdown service checks it against the record.
int accept_any(int, X509_STORE_CTX*) { return 1; }

}  // namespace

KeyPtr new_rsa_key() {
  KeyPtr key(EVP_RSA_gen(2048));
  if (!key) fail("no RSA key");
  return key;
}

std::string rsa_public_key_pem(EVP_PKEY* key) {
  // "type-specific" is PKCS#1 for RSA, written as an "RSA PUBLIC KEY" block.
  OSSL_ENCODER_CTX* encoder = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
  // With out null, the encoder allocates the buffer, which must go back through OPENSSL_free once
  // copied.
  unsigned char* out = nullptr;
  std::size_t size = 0;
  bool ok = encoder && OSSL_ENCODER_to_data(encoder, &out, &size) == 1;
  OSSL_ENCODER_CTX_free(encoder);
  if (!ok) fail("the public key does not encode");
  std::string pem(reinterpret_cast<char*>(out), size);
  OPENSSL_free(out);
  return pem;
}

std::string private_key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("the private key does not encode");
  return text_of(bio.get());
}

std::string certificate_pem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) fail("the certificate does not encode");
  return text_of(bio.get());
}

std::vector<std::uint8_t> certificate_der(X509* certificate) {
  int size = i2d_X509(certificate, nullptr);
  if (size <= 0) fail("the certificate does not encode");
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  // Encoding moves the pointer it is given past the end, hence the separate variable.
  unsigned char* at = der.data();
  i2d_X509(certificate, &at);
  return der;
}

CertificatePtr make_certificate(EVP_PKEY* subject_key, std::string_view common_name, EVP_PKEY* issuer_key,
                                X509* issuer) {
  CertificatePtr certificate(X509_new());
  if (!certificate) fail("no certificate");
  // Borrowed from the certificate, so adding CN changes the subject in place; that has to happen
  // before a self-signed certificate copies it as issuer. The end date is 10 * 365 * 24 * 3600 =
  // 315,360,000 seconds ahead, which is 3650 days with no leap days counted.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  bool ok =
      X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) == 1 &&
      X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) &&
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 10L * 365 * 24 * 3600) &&
      X509_set_pubkey(certificate.get(), subject_key) == 1;
  if (ok) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer : certificate.get(), certificate.get(), nullptr, nullptr, 0);
    // Added before X509_sign, since the signature covers extensions. X509_add_ext stores a copy,
    // so this one is freed either way.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, "critical,CA:TRUE");
    ok = extension && X509_add_ext(certificate.get(), extension, -1) == 1;
    X509_EXTENSION_free(extension);
  }
  // With no issuer, issuer_key must be the subject's own key, or the certificate will not verify
  // against itself.
  if (!ok || X509_sign(certificate.get(), issuer_key, EVP_sha256()) <= 0) fail("the certificate cannot be made");
  return certificate;
}

CertificatePtr read_certificate(const std::vector<std::uint8_t>& pem_or_der) {
  BioPtr bio(BIO_new_mem_buf(pem_or_der.data(), static_cast<int>(pem_or_der.size())));
  if (!bio) return nullptr;
  CertificatePtr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) {
    const unsigned char* at = pem_or_der.data();
    certificate.reset(d2i_X509(nullptr, &at, static_cast<long>(pem_or_der.size())));
  }
  // DER input leaves the errors of the failed PEM attempt behind, so the queue is cleared on
  // success too.
  ERR_clear_error();
  return certificate;
}

std::unique_ptr<TlsServer> TlsServer::accept(int fd, X509* certificate, EVP_PKEY* key, std::string& why) {
  std::unique_ptr<SSL_CTX, FreeContext> context(SSL_CTX_new(TLS_server_method()));
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(context.get(), certificate) != 1 || SSL_CTX_use_PrivateKey(context.get(), key) != 1) {
    why = "the TLS server cannot be set up";
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
  SslPtr ssl(SSL_new(context.get()));
  // The descriptor stays the caller's to close. The session holds its own reference to the
  // context, which may therefore go when accept returns.
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    why = "no TLS session";
    ERR_clear_error();
    return nullptr;
  }
  // Expects a blocking socket: a want-read result is not retried and counts as a failed handshake.
  if (SSL_accept(ssl.get()) != 1) {
    char text[256];
    unsigned long code = ERR_get_error();
    ERR_error_string_n(code, text, sizeof text);
    why = code ? std::string("handshake failed: ") + text : std::string("handshake failed");
    ERR_clear_error();
    return nullptr;
  }
  return std::unique_ptr<TlsServer>(new TlsServer(std::move(ssl)));
}

X509* TlsServer::peer() const { return SSL_get0_peer_certificate(ssl_.get()); }

long TlsServer::send(const std::uint8_t* bytes, std::size_t size) {
  std::size_t written = 0;
  if (SSL_write_ex(ssl_.get(), bytes, size, &written) != 1) {
    ERR_clear_error();
    return -1;
  }
  return static_cast<long>(written);
}

long TlsServer::receive(std::uint8_t* out, std::size_t size) {
  std::size_t read = 0;
  if (SSL_read_ex(ssl_.get(), out, size, &read) == 1) return static_cast<long>(read);
  // Must run before the queue is cleared, because it reads it. The client's close_notify gives 0,
  // the end of the stream; a connection dropped without one gives -1.
  int error = SSL_get_error(ssl_.get(), 0);
  ERR_clear_error();
  return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

void TlsServer::end_writing() {
  // close_notify has to leave before the socket's write side shuts. This single call does not wait
  // for the client's own, and receive can still be used afterwards.
  SSL_shutdown(ssl_.get());
  ::shutdown(SSL_get_fd(ssl_.get()), SHUT_WR);
}

}  // namespace tarnik::phone_sim
