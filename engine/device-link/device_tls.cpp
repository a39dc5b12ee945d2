#include "engine/device-link/device_tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace tarnik::link {
namespace {

using core::IoError;
using core::async::ByteStream;
using core::async::Task;

constexpr std::size_t kCipherChunk = 262'144;  // ciphertext moved between socket and OpenSSL at once
constexpr std::size_t kPlainChunk = 65'536;    // plaintext handed to OpenSSL by one write_some
constexpr char kServerName[] = "Device";

// A PEM section as OpenSSL read it, its contents in OpenSSL's secure heap and wiped when freed.
struct PemSection {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ~PemSection() {
    OPENSSL_secure_free(name);
    OPENSSL_secure_free(header);
    OPENSSL_secure_clear_free(data, static_cast<std::size_t>(length));
  }
};

Expected<PkeyPtr, LinkError> decode_private_key(std::string_view label, const unsigned char* der, long length) {
  EVP_PKEY* key = nullptr;
  if (label == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &der, length);
  } else if (label == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &der, length);
  } else {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslFree<PKCS8_PRIV_KEY_INFO_free>> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &der, length));
    if (info) key = EVP_PKCS82PKEY(info.get());
  }
  if (key == nullptr) return unexpected(LinkError::Tls{"the host key: " + openssl_error_text("not a private key")});
  return PkeyPtr(key);
}

X509Ptr certificate_of(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (certificate && p != der.data() + der.size()) certificate.reset();  // bytes after the certificate
  return certificate;
}

// The DER SubjectPublicKeyInfo of a certificate; empty when there is none.
std::vector<std::uint8_t> key_info_of(X509* certificate) {
  unsigned char* der = nullptr;
  int length = certificate != nullptr ? i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der) : -1;
  std::vector<std::uint8_t> out;
  if (length > 0) out.assign(der, der + length);
  OPENSSL_free(der);
  return out;
}

// Accepts the presented end-entity certificate when it carries the device certificate's key; the
// chain, names and dates are not checked.
int pin_device_key(X509_STORE_CTX* store, void* arg) {
  const auto& device_key = *static_cast<const std::vector<std::uint8_t>*>(arg);
  std::vector<std::uint8_t> presented = key_info_of(X509_STORE_CTX_get0_cert(store));
  if (!device_key.empty() && presented == device_key) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// The client configuration of one start_tls.
Expected<SslCtxPtr, LinkError> make_context(const PairingFile& pairing) {
  X509Ptr anchor = certificate_of(pairing.root_certificate);
  if (!anchor) return unexpected(LinkError::Tls{"the root certificate cannot be a trust anchor"});
  PkeyPtr key = TRY(read_host_private_key(pairing.host_private_key.span()));

  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) return unexpected(LinkError::Tls{openssl_error_text("no TLS context")});
  SSL_CTX_set_security_level(context.get(), 1);  // OpenSSL's own default, whatever a configuration file says
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), anchor.get()) != 1)
    return unexpected(LinkError::TlsVerifierBuild{openssl_error_text("the trust anchor was refused")});
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);

  X509Ptr host = certificate_of(pairing.host_certificate);
  if (!host || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(context.get(), OSSL_default_cipher_list()) != 1 ||
      SSL_CTX_set_ciphersuites(context.get(), OSSL_default_ciphersuites()) != 1 ||
      SSL_CTX_use_certificate(context.get(), host.get()) != 1 || SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1)
    return unexpected(LinkError::Tls{openssl_error_text("the host certificate or key was refused")});
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  return context;
}

// TLS over another byte stream. OpenSSL works on two memory buffers: what it writes is sent on from
// `out_`, and what the socket gives is put into `in_` whenever OpenSSL asks for more.
class TlsStream final : public ByteStream {
 public:
  // `device_key`: the SubjectPublicKeyInfo the phone's certificate must carry.
  explicit TlsStream(std::vector<std::uint8_t> device_key) : device_key_(std::move(device_key)), chunk_(kCipherChunk) {}

  // Makes the session of `context` (a context of this stream's own), pinned to the device key.
  Expected<void, LinkError> attach(SSL_CTX* context) {
    SSL_CTX_set_cert_verify_callback(context, pin_device_key, &device_key_);
    ssl_.reset(SSL_new(context));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!ssl_ || in == nullptr || out == nullptr) {
      BIO_free(in);
      BIO_free(out);
      return unexpected(LinkError::Tls{openssl_error_text("no TLS session")});
    }
    in_ = in;
    out_ = out;
    SSL_set_bio(ssl_.get(), in, out);
    SSL_set_connect_state(ssl_.get());
    if (SSL_set_tlsext_host_name(ssl_.get(), kServerName) != 1)
      return unexpected(LinkError::Tls{openssl_error_text("the server name was refused")});
    return {};
  }

  void set_inner(std::unique_ptr<ByteStream> inner) { inner_ = std::move(inner); }

  Task<Expected<void, IoError>> handshake() {
    for (;;) {
      ERR_clear_error();
      int result = SSL_do_handshake(ssl_.get());
      int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
      auto sent = co_await send_pending();
      if (error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_WRITE) {
        if (!sent) co_return sent;
        if (error == SSL_ERROR_NONE) co_return sent;
        continue;
      }
      if (error != SSL_ERROR_WANT_READ) co_return unexpected(protocol_error());
      if (!sent) co_return sent;
      auto more = co_await receive("the connection closed during the TLS handshake");
      if (!more) co_return more;
    }
  }

  Task<Expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) override {
    for (;;) {
      ERR_clear_error();
      std::size_t n = 0;
      int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
      int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
      if (BIO_ctrl_pending(out_) > 0) {  // an answer of OpenSSL's own, such as a key update
        CO_TRY_VOID(co_await send_pending());
      }
      if (error == SSL_ERROR_NONE) co_return n;
      if (error == SSL_ERROR_ZERO_RETURN) co_return 0;  // the phone's close_notify
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) co_return unexpected(protocol_error());
      if (error == SSL_ERROR_WANT_READ) {
        CO_TRY_VOID(co_await receive("the connection closed without a TLS close_notify"));
      }
    }
  }

  Task<Expected<std::size_t, IoError>> write_some(std::span<const std::uint8_t> bytes) override {
    auto piece = bytes.first(std::min(bytes.size(), kPlainChunk));
    for (;;) {
      ERR_clear_error();
      std::size_t n = 0;
      int result = SSL_write_ex(ssl_.get(), piece.data(), piece.size(), &n);
      int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
      CO_TRY_VOID(co_await send_pending());
      if (error == SSL_ERROR_NONE) co_return n;
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) co_return unexpected(protocol_error());
      if (error == SSL_ERROR_WANT_READ) {
        CO_TRY_VOID(co_await receive("the connection closed without a TLS close_notify"));
      }
    }
  }

  Task<Expected<void, IoError>> flush() override {
    auto sent = co_await send_pending();
    if (!sent) co_return sent;
    co_return co_await inner_->flush();
  }

  Task<Expected<void, IoError>> shutdown() override {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());  // queues close_notify; the phone's own is not waited for
    auto sent = co_await send_pending();
    if (!sent) co_return sent;
    co_return co_await inner_->shutdown();
  }

 private:
  // The failure OpenSSL reports, as the invalid-data error of the stream.
  IoError protocol_error() {
    std::string text = openssl_error_text("TLS protocol failure");
    long verified = SSL_get_verify_result(ssl_.get());
    if (verified != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verified);
    return IoError::invalid_data(std::move(text));
  }

  // Sends on everything OpenSSL has written.
  Task<Expected<void, IoError>> send_pending() {
    while (BIO_ctrl_pending(out_) > 0) {
      int n = BIO_read(out_, chunk_.data(), static_cast<int>(chunk_.size()));
      if (n <= 0) break;
      auto written = co_await core::async::write_all(*inner_, std::span(chunk_).first(static_cast<std::size_t>(n)));
      if (!written) co_return written;
    }
    co_return Expected<void, IoError>();
  }

  // Gives OpenSSL what the socket has; the end of the socket is an unexpected end of file.
  Task<Expected<void, IoError>> receive(const char* closed) {
    CO_TRY(auto n, co_await inner_->read_some(chunk_));
    if (n == 0) co_return unexpected(IoError::unexpected_eof(closed));
    if (BIO_write(in_, chunk_.data(), static_cast<int>(n)) != static_cast<int>(n))
      co_return unexpected(IoError::other("TLS buffer could not grow"));
    co_return Expected<void, IoError>();
  }

  // Members are destroyed in reverse: the session first, then the socket.
  std::unique_ptr<ByteStream> inner_;
  std::vector<std::uint8_t> device_key_;
  std::vector<std::uint8_t> chunk_;  // ciphertext only
  SslPtr ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
};

}  // namespace

Expected<PkeyPtr, LinkError> read_host_private_key(std::span<const std::uint8_t> pem_text) {
  if (pem_text.size() > INT32_MAX) return unexpected(LinkError::PemParseFailed{"the key text is not PEM"});
  BioPtr bio(BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size())));
  if (!bio) return unexpected(LinkError::PemParseFailed{"the key text could not be read"});
  for (;;) {
    PemSection section;
    ERR_clear_error();
    if (PEM_read_bio_ex(bio.get(), &section.name, &section.header, &section.data, &section.length,
                        PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) != 1) {
      bool ended = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      return unexpected(LinkError::PemParseFailed{ended ? "no private key section" : "the key text is not valid PEM"});
    }
    std::string_view label(section.name);
    if (label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY" || label == "PRIVATE KEY")
      return decode_private_key(label, section.data, section.length);
  }
}

Task<Expected<void, LinkError>> start_tls(DeviceConnection& connection, const PairingFile& pairing) {
  // Everything that can fail before the handshake is done before the stream is taken.
  X509Ptr device = certificate_of(pairing.device_certificate);
  auto tls = std::make_unique<TlsStream>(key_info_of(device.get()));
  CO_TRY(auto context, make_context(pairing));
  CO_TRY_VOID(tls->attach(context.get()));

  std::unique_ptr<ByteStream> plain = connection.take_stream();
  if (!plain) co_return unexpected(LinkError::NoEstablishedConnection{});
  tls->set_inner(std::move(plain));
  auto done = co_await tls->handshake();
  if (!done) co_return unexpected(LinkError::socket(std::move(done).error()));
  connection.put_stream(std::move(tls));
  co_return Expected<void, LinkError>();
}

}  // namespace tarnik::link
