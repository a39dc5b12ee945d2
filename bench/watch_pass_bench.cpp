// The device watch's steady cost while a known phone stays on the cable.
//
//   watch_pass_bench [batch] [rounds] [loop seconds]     (default batches of 100, 40 rounds, 60 s)
//
// pass: a wanted pass of the watcher once the simulated phone's facts are known (one ListDevices and
//       a copy of the facts), against the simulated phone's usbmuxd on a loopback TCP port.
// list: one bare ListDevices round trip to the same daemon through the same backend.
// Each round times a batch of passes, then a batch of lists; on this shared machine the fastest
// batch of each and the median of the rounds' ratios are printed. The aim is a pass within 1.5
// times a list. Then the watch loop runs as the application runs it (a pass a second, a connected phone,
// no subscriber) for the given seconds, on this thread alone, and its processor time is printed.
#include <time.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/device/watch/device_watcher.hpp"
#include "engine/device/watch/watch_loop.hpp"
#include "engine/device/watch/watch_state.hpp"
#include "tests/support/run_task.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace {

using namespace tarnik;
using Clock = std::chrono::steady_clock;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

core::async::Task<bool> passes(device::DeviceWatcher& watcher, int n) {
  for (int i = 0; i < n; ++i) {
    auto outcome = co_await watcher.watch_pass();
    if (!outcome.is<device::WatchOutcome::Connected>()) co_return false;
  }
  co_return true;
}

core::async::Task<bool> lists(const device::DeviceBackend& backend, int n) {
  for (int i = 0; i < n; ++i) {
    auto listing = backend.list_devices();
    auto listed = co_await std::move(listing);
    if (!listed || listed->size() != 1) co_return false;
  }
  co_return true;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 40;
  int loop_seconds = argc > 3 ? std::atoi(argv[3]) : 60;
  if (n < 1 || rounds < 1 || loop_seconds < 1) {
    std::fprintf(stderr, "usage: watch_pass_bench [passes] [rounds] [loop seconds]\n");
    return 2;
  }
  auto sim = phone_sim::PhoneSim::on_loopback();
  auto spec = phone_sim::phone_spec("00008110-000A1B2C3D4E5F60");
  spec.values.set("ProductType", core::plist::Value("iPhone14,5"));
  spec.values.set("DeviceName", core::plist::Value("Anna's iPhone"));
  std::uint32_t id = sim->attach(spec);
  sim->trust_new_host(id, "BENCH-HOST");

  device::EngineConfig config;
  config.usbmuxd_address = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), sim->port());
  asio::io_context context;
  device::DeviceWatcher watcher(config, context.get_executor());
  if (!test_support::run_until_done(context, passes(watcher, 1))) {
    std::fprintf(stderr, "the phone's facts could not be read\n");
    return 1;
  }

  double best_pass = 0, best_list = 0;
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    if (!test_support::run_until_done(context, passes(watcher, n))) {
      std::fprintf(stderr, "a pass did not find the phone connected\n");
      return 1;
    }
    double pass = std::chrono::duration<double>(Clock::now() - start).count() / n;
    start = Clock::now();
    if (!test_support::run_until_done(context, lists(*watcher.backend(), n))) {
      std::fprintf(stderr, "a listing failed\n");
      return 1;
    }
    double list = std::chrono::duration<double>(Clock::now() - start).count() / n;
    ratios.push_back(pass / list);
    if (best_pass == 0 || pass < best_pass) best_pass = pass;
    if (best_list == 0 || list < best_list) best_list = list;
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("%d rounds of %d each; fastest batch of each, and the median of the rounds' ratios:\n", rounds, n);
  std::printf(
      "wanted pass, known phone   %8.1f us   anchor ListDevices round trip %8.1f us   ratio %.2f, median %.2f (aim "
      "1.5)\n",
      best_pass * 1e6, best_list * 1e6, best_pass / best_list, ratios[ratios.size() / 2]);

  // The loop as it runs for the application's life.
  asio::io_context loop_context;
  auto shared = std::make_shared<device::WatchShared>(config);
  device::ensure_watcher(shared, loop_context.get_executor());
  double cpu_start = thread_cpu_seconds();
  loop_context.run_for(std::chrono::seconds(loop_seconds));
  double cpu = thread_cpu_seconds() - cpu_start;
  {
    auto watch = shared->watch.lock();
    if (watch->current_state.state != device::DeviceStateKind::Connected) {
      std::fprintf(stderr, "the loop did not show the phone connected\n");
      return 1;
    }
  }
  std::printf("watch loop over %d s: %.1f ms of processor time (%.3f%% of one core)\n", loop_seconds, cpu * 1e3,
              cpu / loop_seconds * 100);
  shared->closing = true;
  shared->wake.notify();
  loop_context.run_for(std::chrono::milliseconds(200));
  return 0;
}
