// TLS on a device connection and the making of pairing certificates, each beside OpenSSL's own tool.
//
//   device_tls_bench [MiB]
//     1. openssl s_server, in its web mode, sends a file of MiB (default 1024) on a GET request; our
//        TLS stream (the host's side of a lockdown session) reads all of it. Then openssl s_client
//        reads the same from a new server with the same cipher suite (TLS 1.3,
//        TLS_AES_128_GCM_SHA256) into /dev/null. Both are timed from connecting to the server's close.
//     2. generate_pairing_certificates for a 2048-bit phone key, beside `openssl genrsa 2048` (which
//        makes only the key, and starts a process each time), each run 10 times.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/device-link/device_tls.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pairing_fixture.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/server_process.hpp"

namespace {

using namespace tarnik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kSuite[] = "TLS_AES_128_GCM_SHA256";
constexpr char kRequest[] = "GET /payload HTTP/1.0\r\n\r\n";

struct Server {
  test_support::ServerProcess process;
  std::uint16_t port = 0;
  // Serves the files of `folder`.
  explicit Server(const std::filesystem::path& folder)
      : process({"/bin/sh", "-c",
                 "cd " + folder.string() + " && exec /usr/bin/openssl s_server -accept 127.0.0.1:0 -naccept 1 -WWW "
                 "-tls1_3 -ciphersuites " + kSuite + " -cert " + test_support::pairing_fixture().device_pem.string() +
                 " -key " + test_support::pairing_fixture().phone_key.string()}) {
    auto accept = process.wait_for_line("ACCEPT", 10s);
    if (accept) port = static_cast<std::uint16_t>(std::stoi(accept->substr(accept->rfind(':') + 1)));
  }
};

core::async::Task<std::uint64_t> read_everything(std::uint16_t port, const link::PairingFile& pairing) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto plain = co_await core::async::connect_tcp(endpoint);
  if (!plain) co_return 0;
  link::DeviceConnection connection("tarnik-import", std::move(*plain));
  auto started = co_await link::start_tls(connection, pairing);
  if (!started) {
    std::fprintf(stderr, "TLS failed: %s\n", started.error().text().c_str());
    co_return 0;
  }
  core::async::ByteStream& tls = **connection.stream();
  std::string_view request = kRequest;
  auto asked = co_await core::async::write_all(tls, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
  if (!asked) co_return 0;
  std::vector<std::uint8_t> buffer(65'536);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await tls.read_some(buffer);
    if (!n || *n == 0) break;
    total += *n;
  }
  co_return total;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  test_support::TempDir dir;
  test_support::write_file(dir.path / "payload", {});
  std::filesystem::resize_file(dir.path / "payload", mib << 20);
  link::PairingFile pairing = test_support::pairing_fixture().pairing();

  {
    Server server(dir.path);
    asio::io_context context;
    auto start = Clock::now();
    std::uint64_t got = test_support::run_task(context, read_everything(server.port, pairing));
    double ours = seconds_since(start);
    std::printf("TLS stream       %6.2f s  %8.1f MiB/s  (%llu bytes with the reply's head)\n", ours, got / 1048576.0 / ours,
                static_cast<unsigned long long>(got));
  }
  {
    Server server(dir.path);
    std::string command = std::string("printf '") + "GET /payload HTTP/1.0\\r\\n\\r\\n" +
                          "' | openssl s_client -connect 127.0.0.1:" + std::to_string(server.port) +
                          " -quiet -tls1_3 -ciphersuites " + kSuite + " >/dev/null 2>&1";
    auto start = Clock::now();
    int status = std::system(command.c_str());
    double theirs = seconds_since(start);
    std::printf("openssl s_client %6.2f s  %8.1f MiB/s  (exit %d)\n", theirs, mib / theirs, status);
  }

  constexpr int kRuns = 10;
  auto phone = test_support::read_file(test_support::pairing_fixture().phone_public);
  auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i)
    if (!link::generate_pairing_certificates(phone)) return 1;
  double certificates = seconds_since(start) / kRuns;
  start = Clock::now();
  for (int i = 0; i < kRuns; ++i)
    if (std::system("openssl genrsa 2048 >/dev/null 2>&1") != 0) return 1;
  double genrsa = seconds_since(start) / kRuns;
  std::printf("pairing certificates %6.1f ms each; openssl genrsa 2048 %6.1f ms each\n", certificates * 1000,
              genrsa * 1000);
  std::fflush(stdout);
  return 0;
}
