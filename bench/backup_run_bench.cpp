// Whole readings from the simulated phone beside a raw copy of the same bytes, and the reading's peak
// memory as the backup grows.
//
//   backup_run_bench [GiB] [rounds]     (default 4 GiB, 2 rounds; the best round of each counts)
//
// reading   the simulated phone, over its usbmuxd Unix socket, backs up a built backup (the kept
//           databases, their manifests and Status.plist) plus generated files of 64 MiB (32 KiB
//           records) up to GiB in all; the reading runs every step of the backup run as the reading
//           task does: lockdown, the service, the tap, the version exchange, the keep delegate, the
//           kept-copy index sealed and read back. Timed from the first step to the read-back index.
//           Run once in the clear and once with TLS on the service stream.
// raw       the same number of bytes written from one buffer into a Unix socket pair and read in
//           reads of the reading's read-ahead size (256 KiB), dropped.
// Then readings of 1 GB and 10 GB with the same number of files (64): the peak resident memory of
// each (VmHWM, started again from the resident size before each reading; the simulated phone runs in
// this process and is counted too), which should stay flat. It prints throughputs, the reading as a
// share of raw (the aim is at least 80%), peak memory and the run folder's size.
// With TARNIK_BENCH_PLAIN_ONLY=1 it times only the raw copy and the reading in the clear, round by
// round, and stops there: the quick form for comparing changes to the reading.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/peak_memory.hpp"
#include "engine/device-link/pair_record.hpp"
#include "tests/support/driven_reading.hpp"
#include "bench/generated_backup.hpp"
#include "bench/raw_copy.hpp"
#include "tests/support/backup.hpp"
#include "tests/support/files.hpp"
#include "tests/support/messages_db.hpp"
#include "tests/support/run_task.hpp"
#include "tools/phone-sim/backup_exchange.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace {

using namespace tarnik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::kept_databases;
using bench::kFileSize;
using bench::kFlatFiles;
using bench::kRecord;
using bench::upload_of;

constexpr char kUdid[] = "00008030-BENCHRUN0001";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "backup_run_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

fs::path bench_folder() {
  const char* dir = std::getenv("TARNIK_BENCH_DIR");
  return fs::path(dir ? dir : "/tmp") / ("tarnik-backup-run-bench-" + std::to_string(::getpid()));
}

struct Phone {
  Phone() {
    id = sim->attach(phone_sim::phone_spec(kUdid));
    auto record = link::pairing_file_from_bytes(sim->trust_new_host(id, "BENCH-HOST").xml);
    if (!record) fail("the pair record does not read: " + record.error().text());
    facts.udid = kUdid;
    facts.device = {kUdid, id};
    facts.pairing = std::move(*record);
    facts.backend = std::make_shared<device::UsbmuxBackend>(
        link::UsbmuxdEndpoint{link::UsbmuxdEndpoint::UnixSocket{sim->socket_path().string()}});
  }

  test_support::TempDir dir;
  std::unique_ptr<phone_sim::PhoneSim> sim = phone_sim::PhoneSim::on_unix_socket(dir.path / "usbmuxd");
  std::uint32_t id = 0;
  device::DeviceFacts facts;
};

struct Reading {
  double seconds = 0;
  double peak_mb = 0;
  std::uint64_t run_folder_bytes = 0;
};

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

Reading read_once(Phone& phone, const phone_sim::PhoneScript& script, bool tls, const fs::path& run_folder) {
  phone.sim->with_phone(phone.id, [&](phone_sim::PhoneSpec& p) {
    p.service_tls = tls;
    p.backup_scripts.push_back(script);
  });
  auto key = kept::CopyKey::random();
  if (!key) fail(key.error().text());
  auto [sender, receiver] = core::async::unbounded_channel<device::ProgressEvent>();
  device::StopSignal stop;
  device::test::TestReading reading{phone.facts, run_folder, key->copy(), {}, &stop, std::move(sender),
                                    [](device::EnvHooks& hooks) { hooks.keep_awake = [] { return device::KeepAwake(); }; }};
  bench::reset_peak();
  const auto start = Clock::now();
  device::test::RunEnd end = test_support::run_task(device::test::drive_reading(reading));
  Reading measured{seconds_since(start), bench::status_mb("VmHWM"), 0};
  if (!std::holds_alternative<device::ReadFinished>(end)) fail("the reading ended " + device::test::describe(end));
  measured.run_folder_bytes = folder_bytes(run_folder);
  fs::remove_all(run_folder);
  return measured;
}

double raw_round(std::uint64_t size) {
  const bench::RawCopy copy = bench::raw_socket_copy(size);
  if (copy.seconds < 0) fail("no socket pair");
  if (copy.bytes != size) fail("the raw copy did not go through");
  return copy.seconds;
}

double mib_per_s(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  const double gib = argc > 1 ? std::atof(argv[1]) : 4.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  if (!(gib > 0) || rounds < 1) {
    std::fprintf(stderr, "usage: backup_run_bench [GiB] [rounds]\n");
    return 2;
  }
  const auto backup = kept_databases();
  Phone phone;
  const fs::path folder = bench_folder();
  fs::create_directories(folder);

  // Throughput beside the raw copy.
  const auto total = static_cast<std::uint64_t>(gib * (1 << 30));
  const std::size_t files = std::max<std::size_t>(1, static_cast<std::size_t>(total / kFileSize));
  phone_sim::PhoneScript script = phone_sim::whole_backup(upload_of(backup, total, files, kUdid));
  const std::uint64_t wire = script.bytes_to_send();
  const char* plain_only_env = std::getenv("TARNIK_BENCH_PLAIN_ONLY");
  const bool plain_only = plain_only_env && std::string(plain_only_env) == "1";
  double best_raw = 0, best_plain = 0, best_tls = 0;
  Reading plain{}, tls{};
  for (int round = 0; round < rounds; ++round) {
    double raw = raw_round(wire);
    Reading r = read_once(phone, script, false, folder / "run-0000000000000001");
    if (plain_only) {
      std::printf("  round %d: raw copy %.3f s, reading %.3f s (%.1f%% of raw)\n", round + 1, raw, r.seconds,
                  100 * raw / r.seconds);
      if (best_raw == 0 || raw < best_raw) best_raw = raw;
      if (best_plain == 0 || r.seconds < best_plain) best_plain = r.seconds;
      continue;
    }
    Reading t = read_once(phone, script, true, folder / "run-0000000000000002");
    if (best_raw == 0 || raw < best_raw) best_raw = raw;
    if (best_plain == 0 || r.seconds < best_plain) best_plain = r.seconds, plain = r;
    if (best_tls == 0 || t.seconds < best_tls) best_tls = t.seconds, tls = t;
  }
  if (plain_only) {
    std::printf("reading of %.2f GiB in the clear (%llu bytes on the wire), best of %d: raw copy %.3f s, reading "
                "%.3f s, %.1f%% of raw\n",
                gib, static_cast<unsigned long long>(wire), rounds, best_raw, best_plain, 100 * best_raw / best_plain);
    fs::remove_all(folder);
    return 0;
  }
  std::printf("reading of %.2f GiB: %zu generated files of %llu bytes in %u-byte records beside %zu kept files "
              "(%llu bytes on the wire), %d rounds, best:\n",
              gib, files, static_cast<unsigned long long>(total / files), kRecord, backup.files.size(),
              static_cast<unsigned long long>(wire), rounds);
  std::printf("  raw copy          %7.3f s  %7.1f MiB/s\n", best_raw, mib_per_s(wire, best_raw));
  std::printf("  reading           %7.3f s  %7.1f MiB/s  peak %6.1f MB  run folder %llu bytes\n", best_plain,
              mib_per_s(wire, best_plain), plain.peak_mb, static_cast<unsigned long long>(plain.run_folder_bytes));
  std::printf("  reading with TLS  %7.3f s  %7.1f MiB/s  peak %6.1f MB  run folder %llu bytes\n", best_tls,
              mib_per_s(wire, best_tls), tls.peak_mb, static_cast<unsigned long long>(tls.run_folder_bytes));
  std::printf("  the reading runs at %.1f%% of raw (%.1f%% with TLS)\n", 100 * best_raw / best_plain,
              100 * best_raw / best_tls);

  // Peak memory as the backup grows, with the same number of files.
  std::printf("peak memory with %zu generated files:\n", kFlatFiles);
  double first_peak = 0;
  for (std::uint64_t size : {std::uint64_t{1'000'000'000}, std::uint64_t{10'000'000'000}}) {
    phone_sim::PhoneScript grown = phone_sim::whole_backup(upload_of(backup, size, kFlatFiles, kUdid));
    Reading r = read_once(phone, grown, false, folder / "run-0000000000000003");
    if (first_peak == 0) first_peak = r.peak_mb;
    std::printf("  %5.1f GB  %7.3f s  %7.1f MiB/s  peak %6.1f MB (%+.1f%%)  run folder %llu bytes\n", size / 1e9,
                r.seconds, mib_per_s(grown.bytes_to_send(), r.seconds), r.peak_mb,
                100 * (r.peak_mb - first_peak) / first_peak, static_cast<unsigned long long>(r.run_folder_bytes));
  }
  fs::remove_all(folder);
  return 0;
}
