// TLS on a device connection. After the phone accepts a lockdown session, and on a started service
// when the phone asks for it, the conversation continues inside TLS on the same socket: the host
// shows the pair record's host certificate and key, and accepts the phone only when the certificate
// it presents carries the public key of the record's device certificate (their SubjectPublicKeyInfo
// compared byte for byte). The names in that certificate and its dates are not looked at; OpenSSL
// still checks every handshake signature with the presented key.
//
// Every start_tls builds its own context (TLS 1.3 and 1.2, OpenSSL's default suites and groups,
// security level 1 set here rather than by a configuration file, no session cache), so nothing is
// resumed between connections. The TLS stream owns the socket; dropping it frees the session, whose
// keys OpenSSL overwrites, and closes the socket.
//
// Failures, and the connection afterwards:
//   root certificate unusable as a trust anchor             Tls                   unchanged
//   no private key section in the key text, or not PEM     PemParseFailed        unchanged
//   the trust store cannot be built                         TlsVerifierBuild      unchanged
//   key unusable, or not the host certificate's key         Tls                   unchanged
//   no stream                                               NoEstablishedConnection
//   the handshake fails (an alert, a malformed message,     Socket, invalid data  no stream
//     the phone's key or a signature refused)
//   an I/O error during the handshake                       Socket, that error    no stream
//   the socket closed before the handshake completes        Socket, unexpected end of file; no stream
#pragma once

#include <span>

#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/device-link/device_connection.hpp"
#include "engine/device-link/link_error.hpp"
#include "engine/device-link/openssl_ptr.hpp"
#include "engine/device-link/pair_record.hpp"

namespace tarnik::link {

// Replaces the connection's stream by a TLS stream over it, pinned to the record's device key.
core::async::Task<Expected<void, LinkError>> start_tls(DeviceConnection& connection, const PairingFile& pairing);

// The host's private key from its PEM text: the first section that holds an RSA (PKCS#1, "RSA PRIVATE
// KEY"), elliptic-curve (SEC1, "EC PRIVATE KEY") or PKCS#8 ("PRIVATE KEY") key, sections of other kinds
// before it skipped. No such section, or text that is not PEM: PemParseFailed; a key section whose
// contents are not such a key: Tls.
Expected<PkeyPtr, LinkError> read_host_private_key(std::span<const std::uint8_t> pem_text);

}  // namespace tarnik::link
