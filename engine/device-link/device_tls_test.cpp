#include "engine/device-link/device_tls.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/core/encoding.hpp"
#include "tests/support/command.hpp"
#include "tests/support/pairing_fixture.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/server_process.hpp"

namespace tarnik::link {
namespace {

using core::async::ByteStream;
using test_support::pairing_fixture;
using test_support::read_text;
using test_support::run_task;
using test_support::ServerProcess;
using namespace std::chrono_literals;

core::SecureBytes secure_text(std::string_view text) { return core::SecureBytes(core::as_bytes(text)); }

// openssl s_server on a loopback port of its choosing, in its echo mode (each line comes back
// reversed), demanding a client certificate that chains to the pair record's root.
struct EchoServer {
  EchoServer(const std::filesystem::path& certificate, const std::filesystem::path& key, const char* version)
      : process({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-rev", "-cert",
                 certificate.string(), "-key", key.string(), "-Verify", "1", "-verify_return_error", "-purpose", "any", "-CAfile",
                 pairing_fixture().root_pem.string(), version}) {
    auto accept = process.wait_for_line("ACCEPT", 10s);
    if (accept) port = static_cast<std::uint16_t>(std::stoi(accept->substr(accept->rfind(':') + 1)));
  }
  ServerProcess process;
  std::uint16_t port = 0;
};

struct Outcome {
  Expected<void, LinkError> started;
  std::string echoed;  // what came back for "ping from the host\n"
  bool has_stream = false;
};

core::async::Task<std::string> read_line(ByteStream& stream) {
  std::string line;
  std::vector<std::uint8_t> buffer(64);
  while (!line.ends_with("\n")) {
    auto n = co_await stream.read_some(buffer);
    if (!n || *n == 0) break;
    line.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return line;
}

core::async::Task<Outcome> talk(std::uint16_t port, const PairingFile& pairing) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto plain = co_await core::async::connect_tcp(endpoint);
  DeviceConnection connection("tarnik-import", plain ? std::move(*plain) : nullptr);
  Outcome outcome;
  outcome.started = co_await start_tls(connection, pairing);
  outcome.has_stream = bool(connection.stream());
  if (!outcome.started) co_return outcome;
  ByteStream& tls = **connection.stream();
  std::string_view ping = "ping from the host\n";
  auto written = co_await core::async::write_all(tls, core::as_bytes(ping));
  if (!written) co_return outcome;
  auto flushed = co_await tls.flush();
  if (!flushed) co_return outcome;
  outcome.echoed = co_await read_line(tls);
  (void)co_await tls.shutdown();
  co_return outcome;
}

// A certificate for the phone's key that names someone else and expired in 2002, and one for
// another key altogether.
struct ServerCertificates {
  test_support::TempDir dir;
  std::filesystem::path phone_old = dir.path / "phone-old.pem";
  std::filesystem::path other_key = dir.path / "other-key.pem";
  std::filesystem::path other = dir.path / "other.pem";
  ServerCertificates() {
    test_support::command_output("/usr/bin/python3 tls_server_cert.py " + pairing_fixture().phone_key.string() + " " +
                                 phone_old.string());
    test_support::command_output("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Device -days 30 -keyout " +
                                 other_key.string() + " -out " + other.string() + " 2>/dev/null");
  }
};

const ServerCertificates& server_certificates() {
  static const ServerCertificates certificates;
  return certificates;
}

TEST(DeviceTls, AcceptsThePhoneKeyWhateverTheCertificateSays) {
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    EchoServer server(server_certificates().phone_old, pairing_fixture().phone_key, version);
    ASSERT_NE(server.port, 0) << server.process.finish(1s);
    // A certificate section before the key section: the first key section is used.
    PairingFile pairing = pairing_fixture().pairing();
    std::string key_text = pairing_fixture().certificates.root_certificate_pem +
                           std::string(pairing_fixture().certificates.private_key_pem.view());
    pairing.host_private_key = secure_text(key_text);

    asio::io_context context;
    Outcome outcome = run_task(context, talk(server.port, pairing));
    ASSERT_TRUE(outcome.started) << outcome.started.error().text() << ": "
                                 << outcome.started.error().get<LinkError::Socket>()->error.text() << "\n"
                                 << server.process.finish(1s);
    EXPECT_TRUE(outcome.has_stream);
    EXPECT_EQ(outcome.echoed, "tsoh eht morf gnip\n");
    std::string printed = server.process.finish(5s);
    EXPECT_NE(printed.find(std::string("Protocol version: TLSv1.") + version[6]),
              std::string::npos) << printed;
    // Both versions offered: the hello lists the suites of TLS 1.3 and of TLS 1.2.
    EXPECT_NE(printed.find("Client cipher list: TLS_AES_256_GCM_SHA384"), std::string::npos) << printed;
    EXPECT_NE(printed.find("ECDHE-RSA-AES256-GCM-SHA384"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Verification: OK"), std::string::npos) << printed;  // our host certificate
  }
}

TEST(DeviceTls, RefusesAnotherKey) {
  EchoServer server(server_certificates().other, server_certificates().other_key, "-tls1_3");
  ASSERT_NE(server.port, 0);
  asio::io_context context;
  PairingFile pairing = pairing_fixture().pairing();
  Outcome outcome = run_task(context, talk(server.port, pairing));
  ASSERT_FALSE(outcome.started);
  ASSERT_TRUE(outcome.started.error().is<LinkError::Socket>()) << outcome.started.error().text();
  EXPECT_EQ(outcome.started.error().get<LinkError::Socket>()->error.kind(), core::IoError::Kind::InvalidData);
  EXPECT_FALSE(outcome.has_stream);
}

// The host's end of a socket pair as a connection; the test keeps the phone's end.
struct LocalPair {
  asio::io_context context;
  asio::local::stream_protocol::socket phone{context};
  DeviceConnection connection{"tarnik-import", nullptr};
  LocalPair() {
    asio::local::stream_protocol::socket host(context);
    asio::local::connect_pair(host, phone);
    connection.put_stream(core::async::unix_stream(std::move(host)));
  }
};

core::async::Task<void> read_some_then_close(asio::local::stream_protocol::socket& phone) {
  std::vector<std::uint8_t> hello(16'384);  // the whole ClientHello, so that closing resets nothing
  co_await phone.async_read_some(asio::buffer(hello), asio::use_awaitable);
  phone.close();
}

core::async::Task<Expected<void, LinkError>> close_mid_handshake(LocalPair& pair, const PairingFile& pairing) {
  asio::co_spawn(pair.context, read_some_then_close(pair.phone), asio::detached);
  co_return co_await start_tls(pair.connection, pairing);
}

TEST(DeviceTls, ClosedDuringTheHandshake) {
  LocalPair pair;
  PairingFile pairing = pairing_fixture().pairing();
  auto started = run_task(pair.context, close_mid_handshake(pair, pairing));
  ASSERT_FALSE(started);
  ASSERT_TRUE(started.error().is<LinkError::Socket>()) << started.error().text();
  EXPECT_EQ(started.error().get<LinkError::Socket>()->error.kind(), core::IoError::Kind::UnexpectedEof);
  EXPECT_FALSE(pair.connection.stream());
}

// Failures before the handshake leave the connection with its plain stream, nothing written.
TEST(DeviceTls, FailuresBeforeTheHandshakeLeaveTheConnection) {
  const auto& material = pairing_fixture().certificates;
  struct Case {
    const char* what;
    void (*spoil)(PairingFile&);
    std::size_t variant;
  };
  static const std::string root_only = material.root_certificate_pem;
  const Case cases[] = {
      {"a key text with a certificate only",
       [](PairingFile& p) { p.host_private_key = secure_text(root_only); }, LinkError::Value(LinkError::PemParseFailed{}).index()},
      {"a key text that is not PEM", [](PairingFile& p) { p.host_private_key = secure_text("not a key"); },
       LinkError::Value(LinkError::PemParseFailed{}).index()},
      {"a key section that is not base64",
       [](PairingFile& p) { p.host_private_key = secure_text("-----BEGIN PRIVATE KEY-----\n*!*\n-----END PRIVATE KEY-----\n"); },
       LinkError::Value(LinkError::PemParseFailed{}).index()},
      {"a key section that holds no key",
       [](PairingFile& p) { p.host_private_key = secure_text("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"); },
       LinkError::Value(LinkError::Tls{}).index()},
      {"a root certificate that is no certificate", [](PairingFile& p) { p.root_certificate = {0x30, 0x03, 1, 2, 3}; },
       LinkError::Value(LinkError::Tls{}).index()},
      {"a host certificate of another key", [](PairingFile& p) { p.host_certificate = p.device_certificate; },
       LinkError::Value(LinkError::Tls{}).index()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalPair pair;
    PairingFile pairing = pairing_fixture().pairing();
    c.spoil(pairing);
    auto started = run_task(pair.context, start_tls(pair.connection, pairing));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().index(), c.variant) << started.error().text();
    EXPECT_TRUE(pair.connection.stream());
    EXPECT_EQ(pair.phone.available(), 0u);
  }

  DeviceConnection empty("tarnik-import", nullptr);
  auto started = test_support::run_task(start_tls(empty, pairing_fixture().pairing()));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().is<LinkError::NoEstablishedConnection>());
}

}  // namespace
}  // namespace tarnik::link
