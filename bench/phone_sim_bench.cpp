// The simulated phone's backup service beside a raw copy of the same bytes.
//
//   phone_sim_bench [GiB] [rounds]     (default 2 GiB, 3 rounds; the best round of each counts)
//
// sim: the simulated phone, reached through its usbmuxd socket and a lockdown session as a host
//      reaches it, uploads GiB of files generated on the fly (64 MiB each, 32 KiB records) in one
//      UploadFiles message on its backup service; the reader takes the stream in reads of the
//      reading's read-ahead size (256 KiB) and drops them. The clock starts once the service's stream is open.
// raw: the same number of bytes written from one buffer into a Unix socket pair, read the same way.
// It prints both throughputs and the simulator's as a share of raw (the aim is at least 90%).
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/raw_copy.hpp"
#include "engine/device-link/lockdown.hpp"
#include "engine/device-link/pair_record.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run_task.hpp"
#include "tools/phone-sim/backup_exchange.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace {

using namespace tarnik;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileSize = std::uint64_t{64} << 20;
constexpr std::uint32_t kRecord = 32'768;
constexpr char kUdid[] = "00008030-bench";

struct Timed {
  double seconds = -1;
  std::uint64_t bytes = 0;
};

core::async::Task<Timed> sim_round(link::UsbmuxdEndpoint endpoint, std::uint32_t device_id,
                                   const link::PairingFile& pairing) {
  auto service = co_await link::start_backup_service(endpoint, kUdid, device_id, pairing);
  if (!service) co_return Timed{};
  auto start = Clock::now();
  std::uint64_t bytes = co_await bench::drain(*service->stream);
  co_return Timed{std::chrono::duration<double>(Clock::now() - start).count(), bytes};
}

}  // namespace

int main(int argc, char** argv) {
  double gib = argc > 1 ? std::atof(argv[1]) : 2.0;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (!(gib > 0) || rounds < 1) {
    std::fprintf(stderr, "usage: phone_sim_bench [GiB] [rounds]\n");
    return 2;
  }
  const auto content = static_cast<std::uint64_t>(gib * (1 << 30));
  // The phone's UploadFiles message and stream; the reader answers nothing, so nothing is awaited.
  test_support::UploadStream upload;
  for (std::uint64_t done = 0, n = 0; done < content; done += kFileSize, ++n)
    upload.file(std::string(kUdid) + "/" + std::to_string(n))
        .generated(std::min(kFileSize, content - done), kRecord, static_cast<std::uint32_t>(n))
        .done();
  upload.end();
  phone_sim::PhoneScript script;
  script
      .send(phone_sim::dl_message(
          "DLMessageUploadFiles",
          {core::plist::Value(core::plist::Dictionary()), core::plist::Value(50.0), core::plist::Value(upload.size())}))
      .send_upload(upload);

  test_support::TempDir dir;
  auto sim = phone_sim::PhoneSim::on_unix_socket(dir.path / "usbmuxd");
  std::uint32_t id = sim->attach(phone_sim::phone_spec(kUdid));
  auto pairing = link::pairing_file_from_bytes(sim->trust_new_host(id, "BENCH-HOST").xml);
  if (!pairing) {
    std::fprintf(stderr, "the pair record does not read: %s\n", pairing.error().text().c_str());
    return 1;
  }
  const link::UsbmuxdEndpoint endpoint{link::UsbmuxdEndpoint::UnixSocket{sim->socket_path().string()}};

  double best_sim = 0, best_raw = 0;
  std::uint64_t stream_size = 0;
  for (int round = 0; round < rounds; ++round) {
    sim->with_phone(id, [&](phone_sim::PhoneSpec& p) { p.backup_scripts.push_back(script); });
    Timed s = test_support::run_task(sim_round(endpoint, id, *pairing));
    if (s.seconds < 0 || s.bytes < content) {
      std::fprintf(stderr, "sim: the upload did not go through\n");
      return 1;
    }
    stream_size = s.bytes;
    const bench::RawCopy r = bench::raw_socket_copy(stream_size);
    if (r.bytes != stream_size) {
      std::fprintf(stderr, "raw: the copy did not go through\n");
      return 1;
    }
    if (best_sim == 0 || s.seconds < best_sim) best_sim = s.seconds;
    if (best_raw == 0 || r.seconds < best_raw) best_raw = r.seconds;
  }
  double bytes = static_cast<double>(stream_size);
  std::printf("upload of %.2f GiB of generated files in %u-byte records (%llu bytes on the wire), %d rounds, best:\n",
              gib, kRecord, static_cast<unsigned long long>(stream_size), rounds);
  std::printf("  raw  %7.3f s  %7.1f MiB/s\n", best_raw, bytes / best_raw / (1 << 20));
  std::printf("  sim  %7.3f s  %7.1f MiB/s\n", best_sim, bytes / best_sim / (1 << 20));
  std::printf("  the simulator sends at %.1f%% of raw\n", 100 * best_raw / best_sim);
  return 0;
}
