// A backup's upload through the message loop beside a raw copy of the same bytes.
//
//   backup_loop_bench [GiB] [rounds]     (default 4 GiB, 3 rounds; the best round of each counts)
//
// The scripted phone uploads GiB of generated files (64 MiB each) in 32 KiB records over a Unix
// socket pair, in one UploadFiles message, then ends the backup. Three hosts read it:
//   raw        a plain copy: the same bytes read from the same kind of socket, dropped, in reads as
//              large as the loop's read-ahead's;
//   loop       request_backup with a delegate that only counts, over the socket behind the 256 KiB
//              read-ahead the reading puts there;
//   loop+tap   the same with a TapStream around the read-ahead, as the reading has it.
// It prints each one's throughput and loop+tap as a share of raw (the aim is at least 80%). The tap's
// share of the loop+tap time is taken two ways: the difference between loop+tap and loop (within the
// noise on a busy machine), and the time a TapState alone takes to parse the same bytes, fed as the
// loop's reads give them (each record with the five bytes after it).
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/core/async/read_ahead.hpp"
#include "engine/device-link/backup_loop.hpp"
#include "engine/device/reading/tap_stream.hpp"
#include "tests/support/recording_delegate.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/scripted_phone.hpp"

namespace {

using namespace tarnik;
using core::plist::Array;
using core::plist::Dictionary;
using core::plist::Value;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileSize = std::uint64_t{64} << 20;
constexpr std::uint32_t kRecord = 32'768;
constexpr char kUdid[] = "00008030-bench";

enum class Host { Raw, Loop, LoopWithTap };

test_support::UploadStream upload_of(std::uint64_t total) {
  test_support::UploadStream upload;
  std::uint32_t n = 0;
  for (std::uint64_t done = 0; done < total; done += kFileSize, ++n) {
    upload.file(std::string(kUdid) + "/Snapshot/" + std::to_string(n))
        .generated(std::min(kFileSize, total - done), kRecord, n)
        .done();
  }
  return upload.end();
}

test_support::PhoneScript script_for(Host host, const test_support::UploadStream& upload) {
  test_support::PhoneScript script;
  if (host != Host::Raw) script.expect();
  script.send(Value(Array{Value("DLMessageUploadFiles"), Value(Dictionary()), Value(50.0), Value(upload.size())}))
      .send_upload(upload);
  if (host != Host::Raw) script.expect();
  Dictionary done;
  done.insert("MessageName", Value("Response"));
  done.insert("ErrorCode", Value(0));
  return script.send(Value(Array{Value("DLMessageProcessMessage"), Value(std::move(done))}));
}

core::async::Task<std::uint64_t> raw_copy(core::async::ByteStream& stream) {
  std::vector<std::uint8_t> buffer(core::async::kReadAhead);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n || *n == 0) co_return total;
    total += *n;
  }
}

// Seconds for one host to take the whole upload; -1 when it failed.
double run(Host host, const test_support::UploadStream& upload, std::uint64_t content) {
  auto start = Clock::now();
  test_support::ScriptedPhone phone(script_for(host, upload), 120);
  asio::io_context context;
  auto stream = phone.host_stream(context);
  bool ok = false;
  if (host == Host::Raw) {
    std::uint64_t read = test_support::run_task(context, raw_copy(*stream));
    ok = read > upload.size();
    stream.reset();  // the host closes its end
  } else {
    std::shared_ptr<device::TapState> tap;
    stream = core::async::read_ahead(std::move(stream));
    if (host == Host::LoopWithTap) std::tie(stream, tap) = device::new_tap_stream(std::move(stream));
    link::MobileBackup2Client client{link::DeviceConnection("tarnik-import", std::move(stream)), 2.1};
    client.connection.set_udid(kUdid);
    test_support::CountingDelegate delegate;
    auto result = test_support::run_task(
        context, link::request_backup(client, "/bench/backup", std::nullopt, std::nullopt, delegate));
    ok = result && *result && delegate.bytes == content;
    if (tap) ok = ok && device::read_tap_summary(*tap).healthy && tap->queued_events().size() == delegate.files;
    client.connection.take_stream().reset();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto transcript = phone.finish();
  return ok && transcript.mismatches.empty() ? seconds : -1;
}

// Seconds for a TapState alone to parse the stream, fed record by record.
double tap_alone(const test_support::UploadStream& upload) {
  auto start = Clock::now();
  device::TapState tap;
  auto frame = test_support::dl_frame(
      Value(Array{Value("DLMessageUploadFiles"), Value(Dictionary()), Value(50.0), Value(upload.size())}));
  tap.feed(frame);
  std::vector<std::uint8_t> record(5 + kRecord);
  for (const auto& chunk : upload.chunks()) {
    if (const auto* bytes = std::get_if<test_support::Bytes>(&chunk)) {
      tap.feed(*bytes);
      continue;
    }
    const auto& g = std::get<test_support::UploadStream::Generated>(chunk);
    record[0] = 0;
    record[1] = static_cast<std::uint8_t>((kRecord + 1) >> 16);
    record[2] = static_cast<std::uint8_t>((kRecord + 1) >> 8);
    record[3] = static_cast<std::uint8_t>(kRecord + 1);
    record[4] = 0x0C;
    for (std::uint64_t offset = 0; offset < g.size; offset += kRecord) tap.feed(record);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return tap.queued_events().empty() ? -1 : seconds;
}

}  // namespace

int main(int argc, char** argv) {
  double gib = argc > 1 ? std::atof(argv[1]) : 4.0;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (!(gib > 0) || rounds < 1) {
    std::fprintf(stderr, "usage: backup_loop_bench [GiB] [rounds]\n");
    return 2;
  }
  const auto content = static_cast<std::uint64_t>(gib * (1 << 30));
  auto upload = upload_of(content);
  const char* names[] = {"raw", "loop", "loop+tap"};
  double best[3] = {0, 0, 0};
  for (int round = 0; round < rounds; ++round) {
    for (int host = 0; host < 3; ++host) {
      double seconds = run(static_cast<Host>(host), upload, content);
      if (seconds < 0) {
        std::fprintf(stderr, "%s: the upload did not go through\n", names[host]);
        return 1;
      }
      if (best[host] == 0 || seconds < best[host]) best[host] = seconds;
    }
  }
  double bytes = static_cast<double>(upload.size());
  std::printf("upload of %.2f GiB in %u-byte records, %d rounds, best of each:\n", gib, kRecord, rounds);
  for (int host = 0; host < 3; ++host)
    std::printf("  %-9s %7.3f s  %7.1f MiB/s\n", names[host], best[host], bytes / best[host] / (1 << 20));
  double parse = tap_alone(upload);
  std::printf("  tap alone %7.3f s  (parsing the same bytes in memory)\n", parse);
  std::printf("  loop+tap is %.1f%% of raw; the tap takes %.1f%% of the loop+tap time (%.1f%% by the difference)\n",
              100 * best[0] / best[2], 100 * parse / best[2], 100 * (best[2] - best[1]) / best[2]);
  return 0;
}
