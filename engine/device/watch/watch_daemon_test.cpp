// The device watch against the system's usbmuxd daemon, which runs here without a phone, and against
// an address where nothing listens.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "engine/device/watch/device_watcher.hpp"
#include "engine/device/watch/watch_loop.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/usbmuxd_daemon.hpp"

namespace tarnik::device {
namespace {

using namespace std::chrono_literals;
using test_support::run_for;
using test_support::run_until_done;

// Drives one pass by hand instead of starting the watch loop, then maps its outcome to a state, so
// a failure shows which of the two steps went wrong. Skipped where the daemon cannot run.
TEST(DeviceWatchDaemon, NoPhoneIsWaiting) {
  test_support::UsbmuxdDaemon daemon;
  if (!daemon.available()) GTEST_SKIP() << "usbmuxd cannot run here: " << daemon.why_not();
  asio::io_context context;
  DeviceWatcher watcher(EngineConfig{}, context.get_executor());  // the daemon's local socket
  WatchOutcome outcome = run_until_done(context, watcher.watch_pass());
  EXPECT_TRUE(outcome.is<WatchOutcome::NoPhone>());
  // The Windows kind is the one that reports NoService when nothing answers, so Waiting here has
  // to come from a daemon that did answer.
  auto state = state_for_outcome(outcome, std::chrono::system_clock::now(), InstallerKind::Windows);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, DeviceStateKind::Waiting);
}

// A loopback port that was free a moment ago.
asio::ip::tcp::endpoint unused_address() {
  asio::io_context context;
  // Port 0 lets the system pick a free port. The endpoint is read before the acceptor closes on
  // return, and from then on nothing listens there.
  asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint();
}

TEST(DeviceWatchDaemon, NobodyListeningIsNoServiceOnlyForTheWindowsKind) {
  for (InstallerKind kind : {InstallerKind::Dmg, InstallerKind::Windows}) {
    asio::io_context context;
    EngineConfig config;
    config.usbmuxd_address = unused_address();
    config.installer_kind = kind;
    config.watch_interval = 20ms;
    auto shared = std::make_shared<WatchShared>(config);
    auto [subscriber, receiver] = core::async::unbounded_channel<DeviceState>();
    // Subscribed before the watcher starts, so that its first change of state cannot be missed.
    shared->watch.lock()->subscribers.push_back(subscriber);
    ensure_watcher(shared, context.get_executor());
    EXPECT_TRUE(test_support::run_until(context, [&] { return shared->watch.lock()->first_state_known; }));
    // Set before the notify, so that a loop woken by it already finds the flag; the run that
    // follows gives it time to act on it.
    shared->closing = true;
    shared->wake.notify();
    run_for(context, 100ms);

    // Held until the end of this round, so it is taken only once no more handlers will run.
    auto watch = shared->watch.lock();
    EXPECT_TRUE(watch->first_state_known);
    EXPECT_EQ(watch->current_state.state,
              kind == InstallerKind::Windows ? DeviceStateKind::NoService : DeviceStateKind::Waiting);
    auto sent = receiver.try_receive();  // waiting was already the state: only no-service is sent
    EXPECT_EQ(sent.has_value(), kind == InstallerKind::Windows);
    if (sent) {
      EXPECT_EQ(sent->state, DeviceStateKind::NoService);
    }
  }
}

}  // namespace
}  // namespace tarnik::device
