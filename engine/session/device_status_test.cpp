#include "engine/session/device_status.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "engine/session/closing.hpp"
#include "engine/session/test_session.hpp"
#include "tests/support/run_task.hpp"

namespace tarnik::session {
namespace {

using namespace std::chrono_literals;
using device::DeviceState;
using device::DeviceStateKind;
using test_support::run_task;

// Polls `done` every 10 ms for up to `limit`; whether it came true.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

bool only_state(const DeviceState& state, DeviceStateKind kind) {
  return device::same_state(state, DeviceState{kind});
}

struct DeviceStatusFixture : ::testing::Test {
  std::unique_ptr<phone_sim::PhoneSim> sim = phone_sim::PhoneSim::on_loopback();
  test_support::TempDir dir;

  std::unique_ptr<Session> session_with(std::chrono::milliseconds interval) {
    EngineConfig config = testing::config_for(*sim, dir.path / "work");
    config.watch_interval = interval;
    return std::make_unique<Session>(std::move(config));
  }
  // A phone on the cable whose pair record for this computer usbmuxd already holds.
  std::uint32_t trusted_phone(phone_sim::PhoneSpec spec) {
    std::uint32_t id = sim->attach(std::move(spec));
    sim->trust_new_host(id, "HOST-" + std::to_string(id));
    return id;
  }
  static DeviceState snapshot(Session& session) {
    auto step = [](std::shared_ptr<SessionShared> shared) { return device_snapshot(std::move(shared)); };
    auto state = run_task(run_step(session, step));
    EXPECT_TRUE(state);
    return state ? *state : DeviceState{};
  }
  static void subscribe(Session& session, device::DeviceSubscriber subscriber) {
    auto step = [subscriber](std::shared_ptr<SessionShared> shared) { return subscribe_device(std::move(shared), subscriber); };
    EXPECT_TRUE(run_task(run_step(session, step)));
  }
};

// A usbmuxd that takes the connection and never answers keeps the watcher's first round going for
// its 5 s limit: the status gives up after its 60 looks and answers the first state.
TEST_F(DeviceStatusFixture, BeforeTheFirstRoundAnswersWaitingAloneAfterItsLooks) {
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);

  EngineConfig config = testing::config_for(*sim, dir.path / "work");
  config.usbmuxd_address = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), ntohs(address.sin_port));
  Session session(std::move(config));
  auto start = std::chrono::steady_clock::now();
  DeviceState state = snapshot(session);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kFirstStateLooks * kFirstStateLookPause);
  EXPECT_TRUE(only_state(state, DeviceStateKind::Waiting));
  auto watch = session.shared()->watch.lock();
  EXPECT_TRUE(watch->wanted);
  EXPECT_FALSE(watch->first_state_known);
  ::close(silent);
}

// With a pause of a minute between rounds, only the wake-up of the first request lets the watcher
// look at once; a later request neither waits nor wakes it again. The phone gives none of its
// optional facts.
TEST_F(DeviceStatusFixture, TheFirstRequestWakesTheWatcherOnceAndLaterOnesAnswerAtOnce) {
  auto session = session_with(60s);
  phone_sim::PhoneSpec spec = phone_sim::phone_spec("UDID-BARE");
  for (const char* key : {"ProductType", "ProductVersion", "DeviceName", "TimeZone"})
    spec.value_errors[key] = "MissingValue";
  trusted_phone(std::move(spec));

  DeviceState first = snapshot(*session);
  DeviceState connected{DeviceStateKind::Connected};
  connected.model = "iPhone";
  connected.used_gb = 0;
  connected.trusted_before = true;
  connected.trust_made_by_app = false;
  connected.owner_name = "";
  EXPECT_TRUE(device::same_state(first, connected)) << device::state_word(first.state);
  {
    auto watch = session->shared()->watch.lock();
    EXPECT_TRUE(watch->first_state_known);
    EXPECT_EQ(watch->change_serial, 1u);  // the facts stored
  }
  auto facts = connected_facts(*session->shared());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->udid, "UDID-BARE");
  EXPECT_FALSE(facts->phone.model_name || facts->phone.product_version || facts->phone.used_bytes);

  const std::size_t requests = sim->usbmuxd_requests().size();
  DeviceState again = snapshot(*session);
  EXPECT_TRUE(device::same_state(again, first));
  auto [sender, receiver] = core::async::unbounded_channel<DeviceState>();
  subscribe(*session, sender);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sim->usbmuxd_requests().size(), requests) << "the watcher was woken again";
  EXPECT_FALSE(receiver.try_receive()) << "a subscription is sent nothing of the moment";
}

// Two subscribers get every change, in order; a state computed again unchanged is sent to nobody;
// a subscriber whose page has gone is skipped without harm.
TEST_F(DeviceStatusFixture, SubscribersGetEveryChangeInOrderAndNothingUnchanged) {
  auto session = session_with(50ms);
  std::uint32_t phone = trusted_phone(phone_sim::phone_spec("UDID-ONE"));
  DeviceState first = snapshot(*session);
  ASSERT_EQ(first.state, DeviceStateKind::Connected);
  EXPECT_EQ(first.model, "iPhone 13");
  EXPECT_EQ(first.ios, "17.2");

  auto [gone_sender, gone_receiver] = core::async::unbounded_channel<DeviceState>();
  auto [a_sender, a] = core::async::unbounded_channel<DeviceState>();
  auto [b_sender, b] = core::async::unbounded_channel<DeviceState>();
  subscribe(*session, gone_sender);
  subscribe(*session, a_sender);
  subscribe(*session, b_sender);
  { auto dropped = std::move(gone_receiver); }

  std::this_thread::sleep_for(300ms);  // several rounds, each finding the same phone
  EXPECT_FALSE(a.try_receive());

  std::vector<DeviceState> seen_a, seen_b;
  auto drain = [&] {
    while (auto state = a.try_receive()) seen_a.push_back(*state);
    while (auto state = b.try_receive()) seen_b.push_back(*state);
    return !seen_a.empty() && seen_a.back().state == DeviceStateKind::Waiting;
  };
  sim->detach(phone);
  ASSERT_TRUE(eventually(drain));
  EXPECT_FALSE(connected_facts(*session->shared()));

  trusted_phone(phone_sim::phone_spec("UDID-TWO"));
  auto connected_again = [&] {
    drain();
    return seen_a.back().state == DeviceStateKind::Connected;
  };
  ASSERT_TRUE(eventually(connected_again));
  std::this_thread::sleep_for(200ms);
  drain();

  ASSERT_EQ(seen_a.size(), seen_b.size());
  for (std::size_t i = 0; i < seen_a.size(); ++i) {
    EXPECT_TRUE(device::same_state(seen_a[i], seen_b[i])) << i;
    if (i > 0) {
      EXPECT_FALSE(device::same_state(seen_a[i], seen_a[i - 1])) << "sent unchanged at " << i;
    }
  }
  EXPECT_TRUE(only_state(seen_a.front(), DeviceStateKind::Waiting));
  EXPECT_EQ(seen_a.back().state, DeviceStateKind::Connected);
  EXPECT_TRUE(device::same_state(snapshot(*session), seen_a.back()));
}

// The phone leaves in the middle of the watcher's facts read: nothing fails, and once the watcher
// has seen it gone the status says so and no facts are handed out.
TEST_F(DeviceStatusFixture, APhoneThatLeavesMidRound) {
  auto session = session_with(50ms);
  phone_sim::PhoneSpec spec = phone_sim::phone_spec("UDID-LEAVES");
  spec.cable_out_after = 40;
  trusted_phone(std::move(spec));
  (void)snapshot(*session);
  auto gone = [&] { return only_state(snapshot(*session), DeviceStateKind::Waiting); };
  EXPECT_TRUE(eventually(gone));
  EXPECT_FALSE(connected_facts(*session->shared()));
}

}  // namespace
}  // namespace tarnik::session
