// The watch loop: the state each outcome shows, the owner's name and the used gigabytes as tables,
// publishing to subscribers, and the loop itself, against a scripted backend and against the
// simulated phone through the engine settings' usbmuxd address.
#include "engine/device/watch/watch_loop.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <limits>

#include "engine/core/async/spawn.hpp"
#include "engine/device/watch/scripted_backend.hpp"
#include "tests/support/run_task.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace tarnik::device {
namespace {

using namespace std::chrono_literals;
using test_support::run_for;
using test_support::run_until;

// "connected model=iPhone ios=17.5 usedGB=128 trustedBefore=1 trustMadeByApp=0 ownerName=anna": the
// state word and the fields present, in order.
std::string describe(const std::optional<DeviceState>& state) {
  // "nothing" stands for no state to publish, which differs from a state with all its fields
  // absent.
  if (!state) return "nothing";
  std::string text(state_word(state->state));
  // Skips absent fields, so the text also shows which ones were set. A bool prints as 1 or 0, and
  // a present but empty text leaves the bare "ownerName=".
  auto add = [&](const char* name, const auto& value) {
    if (!value) return;
    text += std::string(" ") + name + "=";
    if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>)
      text += *value;
    else
      text += std::to_string(*value);
  };
  add("count", state->count);
  add("model", state->model);
  add("ios", state->ios);
  add("usedGB", state->used_gb);
  add("trustedBefore", state->trusted_before);
  add("trustMadeByApp", state->trust_made_by_app);
  add("ownerName", state->owner_name);
  add("since", state->since);
  add("listed", state->listed);
  return text;
}

// The pairing is left at its default, so two results of this function have equal host ids and
// same_connected_phone is decided by the phone's own fields.
DeviceFacts facts_of(std::optional<std::string> model, std::optional<std::string> ios,
                     std::optional<std::uint64_t> used, std::optional<std::string> name, bool trusted_before) {
  DeviceFacts facts;
  facts.phone.model_name = std::move(model);
  facts.phone.product_version = std::move(ios);
  facts.phone.used_bytes = used;
  facts.phone.device_name = std::move(name);
  facts.trusted_before = trusted_before;
  facts.udid = "UDID-A";
  return facts;
}

TEST(WatchLoop, OwnerNamesFromDeviceNames) {
  // Sits exactly on the length limit: 40 letters are accepted, and the case with one more letter
  // is refused.
  const std::string forty(40, 'a');
  // The empty results come from different steps: "iPhone" has no marker, "'s iPhone" has no word
  // before it, "R2D2" has digits in the word, and "Bob's iPad" has no phone after the marker.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"Anna's iPhone", "anna"},
      {"Mary Jane\u2019s iPhone 15", "mary"},  // only the second marker is there
      {"Jean-Luc's Phone", "jean-luc"},
      {"\u00C9LODIE's iPhone", "\u00E9lodie"},  // lower-cased beyond ASCII
      {"\u00C5ngstr\u00F6m's   phone", "\u00E5ngstr\u00F6m"},
      {"Bob's iPad", ""},
      {"R2D2's iPhone", ""},
      {"iPhone", ""},
      {"'s iPhone", ""},
      {"Bob's iPad and Anna\u2019s iPhone", ""},  // the first word before the second marker is "bob's"
      {forty + "'s iPhone", forty},
      {forty + "b's iPhone", ""},
      {std::nullopt, ""},
  };
  for (const auto& [name, owner] : cases) EXPECT_EQ(owner_name_from(name), owner) << name.value_or("(none)");
}

TEST(WatchLoop, UsedGigabytes) {
  // Pairs of neighbouring values show where rounding turns: 0.499999999 gives 0 and 0.5 gives 1.
  // The largest 64-bit count is about 18446744073.7 gigabytes and becomes 18446744074.
  const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> cases = {
      {std::nullopt, 0},
      {0, 0},
      {499'999'999, 0},
      {500'000'000, 1},
      {127'499'999'999, 127},
      {127'500'000'000, 128},
      {std::numeric_limits<std::uint64_t>::max(), 18'446'744'074},
  };
  for (const auto& [bytes, gb] : cases) EXPECT_EQ(used_gb(bytes), gb) << bytes.value_or(0);
}

TEST(WatchLoop, TheStateOfEachOutcome) {
  // A fixed time makes the printed `since` exact: two seconds earlier is 1699999998123.
  const WallTime now = WallTime(std::chrono::milliseconds(1'700'000'000'123));
  // Wraps an alternative in a WatchOutcome, so that each case can name just the alternative.
  auto out = [](auto variant) { return WatchOutcome{std::move(variant)}; };
  struct Case {
    WatchOutcome outcome;
    InstallerKind kind;
    std::string state;
  };
  std::vector<Case> cases;
  // The absent model falls back to "iPhone", and 127.5 gigabytes round up to 128.
  cases.push_back({out(WatchOutcome::Connected{facts_of(std::nullopt, "17.5", 127'500'000'000, "Anna's iPhone", true)}),
                   InstallerKind::Dmg,
                   "connected model=iPhone ios=17.5 usedGB=128 trustedBefore=1 trustMadeByApp=0 ownerName=anna"});
  // An unknown iOS version is left out of the text, whereas unknown used bytes and an unknown name
  // still appear, as 0 and as an empty text.
  cases.push_back({out(WatchOutcome::Connected{facts_of("iPhone 13", std::nullopt, std::nullopt, std::nullopt, false)}),
                   InstallerKind::Dmg, "connected model=iPhone 13 usedGB=0 trustedBefore=0 trustMadeByApp=1 ownerName="});
  // The same outcome is tried with three installer kinds, as only Windows shows the missing
  // service; the others show a plain wait.
  cases.push_back({out(WatchOutcome::NoService{}), InstallerKind::Dmg, "waiting"});
  cases.push_back({out(WatchOutcome::NoService{}), InstallerKind::None, "waiting"});
  cases.push_back({out(WatchOutcome::NoService{}), InstallerKind::Windows, "no-service"});
  cases.push_back({out(WatchOutcome::NoPhone{}), InstallerKind::Windows, "waiting"});
  cases.push_back({out(WatchOutcome::Several{3}), InstallerKind::Dmg, "several count=3"});
  cases.push_back({out(WatchOutcome::TrustAsked{}), InstallerKind::Dmg, "trust-asked"});
  // Differs from the plain wait of NoPhone only by `listed`, which is enough for same_state to see
  // a change.
  cases.push_back({out(WatchOutcome::PhoneLocked{}), InstallerKind::Dmg, "waiting listed=1"});
  cases.push_back({out(WatchOutcome::TrustDenied{}), InstallerKind::Dmg, "trust-denied"});
  // This case and the next two stand on either side of the limits: 1 ms short of 2 s, exactly 2 s,
  // and a start 1 ms in the future.
  cases.push_back({out(WatchOutcome::NotAnswering{now - 1999ms}), InstallerKind::Dmg, "nothing"});
  cases.push_back({out(WatchOutcome::NotAnswering{now - 2s}), InstallerKind::Dmg, "not-answering since=1699999998123"});
  cases.push_back({out(WatchOutcome::NotAnswering{now + 1ms}), InstallerKind::Dmg, "nothing"});
  cases.push_back({out(WatchOutcome::Unchanged{}), InstallerKind::Windows, "nothing"});
  for (const Case& c : cases) EXPECT_EQ(describe(state_for_outcome(c.outcome, now, c.kind)), c.state);

  // Before 1970 the time is given as 0.
  const WallTime early = WallTime(-std::chrono::seconds(10));
  // The wait began 15 s before the epoch and has lasted 5 s, so it is long enough to be shown,
  // while its negative start is given as 0.
  EXPECT_EQ(describe(state_for_outcome(out(WatchOutcome::NotAnswering{early - 5s}), early, InstallerKind::Dmg)),
            "not-answering since=0");
}

TEST(WatchLoop, PublishesOnlyChangesToEverySubscriberInOrder) {
  WatchShared shared{EngineConfig{}};
  auto [gone, gone_receiver] = core::async::unbounded_channel<DeviceState>();
  auto [first, first_receiver] = core::async::unbounded_channel<DeviceState>();
  auto [second, second_receiver] = core::async::unbounded_channel<DeviceState>();
  { auto dropped = std::move(gone_receiver); }  // a page that went away: its sends fail
  {
    auto watch = shared.watch.lock();
    // The dead subscriber stands first, so a failed send that stopped the loop would leave the
    // other two without states and fail the checks at the end.
    watch->subscribers = {gone, first, second};
  }
  // Drains what is queued without waiting. That is enough here because publish_state sends before
  // it returns, so no event loop has to run.
  auto received = [&](core::async::Receiver<DeviceState>& receiver) {
    std::vector<std::string> states;
    while (auto state = receiver.try_receive()) states.push_back(describe(*state));
    return states;
  };
  // Takes the same two steps as the loop, mapping and then publishing, but with no watcher, hook
  // or pause.
  auto publish = [&](WatchOutcome outcome) {
    publish_state(shared, outcome, state_for_outcome(outcome, std::chrono::system_clock::now(), InstallerKind::Dmg));
  };
  // Only the time zone varies. It belongs to the phone's facts but not to DeviceState, so two such
  // outcomes differ for change_serial and are the same for the subscribers.
  auto connected = [](std::string time_zone) {
    DeviceFacts facts = facts_of("iPhone 13", "17.5", 64'000'000'000, "Anna's iPhone", true);
    facts.phone.time_zone = std::move(time_zone);
    return WatchOutcome{WatchOutcome::Connected{std::move(facts)}};
  };

  // Maps to no state, yet publish_state marks the first state as known before it looks at the
  // outcome.
  publish(WatchOutcome{WatchOutcome::Unchanged{}});
  EXPECT_TRUE(shared.watch.lock()->first_state_known);

  publish(connected("Europe/Paris"));
  publish(connected("Europe/Oslo"));  // the same state: nothing sent, the facts replaced all the same
  publish(WatchOutcome{WatchOutcome::Unchanged{}});
  {
    auto watch = shared.watch.lock();
    ASSERT_TRUE(watch->facts && watch->last_facts);
    EXPECT_EQ(watch->facts->phone.time_zone, "Europe/Oslo");
    EXPECT_EQ(watch->last_facts->phone.time_zone, "Europe/Oslo");
    EXPECT_EQ(watch->change_serial, 2u);  // new facts twice; the Unchanged pass kept them
  }
  // Not answering for less than 2 s: nothing sent, but the facts are gone at once.
  publish(WatchOutcome{WatchOutcome::NotAnswering{std::chrono::system_clock::now()}});
  // The facts were cleared by the publish before, so this one leaves the serial alone. It does
  // send, because the stored state was still the connected one.
  publish(WatchOutcome{WatchOutcome::NoPhone{}});
  {
    auto watch = shared.watch.lock();
    EXPECT_FALSE(watch->facts);
    EXPECT_EQ(watch->change_serial, 3u);  // cleared once
    ASSERT_TRUE(watch->last_facts);
    EXPECT_EQ(watch->last_facts->udid, "UDID-A");
    EXPECT_EQ(watch->subscribers.size(), 3u);  // the failed one stays
    EXPECT_EQ(describe(watch->current_state), "waiting");
  }
  // Six publishes lead to two sends: the first connected state and the final wait.
  const std::vector<std::string> expected = {
      "connected model=iPhone 13 ios=17.5 usedGB=64 trustedBefore=1 trustMadeByApp=0 ownerName=anna", "waiting"};
  EXPECT_EQ(received(first_receiver), expected);
  EXPECT_EQ(received(second_receiver), expected);
}

TEST(WatchLoop, OnePassPerIntervalOrWakeAndNothingPublishedUntilWanted) {
  asio::io_context context;
  auto backend = std::make_shared<test::ScriptedBackend>();
  // Refers into the backend, which the test keeps for its whole length, so the counters can still
  // be read after the loop has dropped its watcher.
  test::Played& played = *backend->played;
  played.listing.then = {test::Listing(std::vector<ListedDevice>{{"UDID-A", 1}})};
  played.records.insert_or_assign("UDID-A", test::record_for("H1"));

  EngineConfig config;
  config.watch_interval = std::chrono::hours(1);  // only a wake starts the next pass
  auto shared = std::make_shared<WatchShared>(config);
  auto [subscriber, receiver] = core::async::unbounded_channel<DeviceState>();
  {
    auto watch = shared->watch.lock();
    watch->subscribers.push_back(subscriber);
    // Makes ensure_watcher skip its spawn; otherwise a second loop, with a watcher built from the
    // config, would share this state.
    watch->watcher_started = true;  // started here, over the scripted backend
  }
  auto watcher = std::make_unique<DeviceWatcher>(backend, context.get_executor());
  // The handle is kept so that the end of the loop can be checked with is_finished.
  auto loop = core::async::spawn(context.get_executor(),
                                 watch_devices_with(shared, std::move(watcher), std::make_shared<WatchClock>()));

  // What must happen is waited for, up to a minute; what must not happen is looked for after 50 ms.
  ASSERT_TRUE(run_until(context, [&] { return played.list_calls == 1 && played.record_reads == 1; }));  // the first sight noted
  // With an interval of one hour, a second listing in this time would mean that the pause had
  // ended without a wake.
  run_for(context, 50ms);
  EXPECT_EQ(played.list_calls, 1);
  // The unwanted pass goes through record_first_seen and never reaches publish_state, so the flag
  // is still false.
  EXPECT_FALSE(shared->watch.lock()->first_state_known);
  EXPECT_FALSE(receiver.try_receive());

  ensure_watcher(shared, context.get_executor());  // wanted, and a wake; no second task
  std::optional<DeviceState> state;
  ASSERT_TRUE(run_until(context, [&] {
    // Once a state is held, nothing more is received, so a later one cannot replace it.
    if (!state) state = receiver.try_receive();
    return state.has_value();
  }));
  // One listing for the unwanted pass and one for the first wanted pass.
  EXPECT_EQ(played.list_calls, 2);
  // trustedBefore=1 rests on the earlier unwanted pass, which read this phone's record before the
  // page asked.
  EXPECT_EQ(describe(*state), "connected model=iPhone usedGB=0 trustedBefore=1 trustMadeByApp=0 ownerName=");

  run_for(context, 50ms);
  EXPECT_EQ(played.list_calls, 2);
  shared->wake.notify();
  // One wake must start exactly one pass: the count reaches 3 here and has to stay there through
  // the 50 ms that follow.
  ASSERT_TRUE(run_until(context, [&] { return played.list_calls == 3; }));
  run_for(context, 50ms);
  EXPECT_EQ(played.list_calls, 3);
  EXPECT_FALSE(receiver.try_receive());  // nothing changed

  // Set before the wake, because the loop reads it only at the top of a pass. Woken first, it
  // could run another pass and then pause for an hour.
  shared->closing = true;
  shared->wake.notify();
  ASSERT_TRUE(run_until(context, [&] { return loop.is_finished(); }));
  // The closing check comes before the pass, so the last wake causes no listing.
  EXPECT_EQ(played.list_calls, 3);
}

TEST(WatchLoop, TheSimulatedPhoneThroughTheEngineSettings) {
  auto sim = phone_sim::PhoneSim::on_loopback();
  auto spec = phone_sim::phone_spec("00008110-000A1B2C3D4E5F60");
  spec.values.set("ProductType", core::plist::Value("iPhone14,5"));
  spec.values.set("ProductVersion", core::plist::Value("17.5"));
  // Uses the curly apostrophe, so the name is found through the second marker.
  spec.values.set("DeviceName", core::plist::Value("Anna\u2019s iPhone"));
  std::uint32_t id = sim->attach(spec);
  // Done before the watcher starts, so the trust counts as an earlier one: trustedBefore is 1, and
  // this host id is the one expected in the facts below.
  sim->trust_new_host(id, "HOST-TRUSTED-EARLIER");

  asio::io_context context;
  EngineConfig config;
  config.usbmuxd_address = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), sim->port());
  // Short enough for the detach below to be noticed by an ordinary pass, with no wake.
  config.watch_interval = 20ms;
  auto shared = std::make_shared<WatchShared>(config);
  auto [subscriber, receiver] = core::async::unbounded_channel<DeviceState>();
  shared->watch.lock()->subscribers.push_back(subscriber);

  // Here the call also starts the loop. `wanted` is set before the task is spawned, so its first
  // pass is already a wanted one.
  ensure_watcher(shared, context.get_executor());
  std::optional<DeviceState> state;
  // Runs the context in steps of 50 ms, for about 5 s at most, and stops at the first state
  // received.
  for (int i = 0; i < 100 && !state; ++i) {
    run_for(context, 50ms);
    state = receiver.try_receive();
  }
  ASSERT_TRUE(state);
  EXPECT_EQ(describe(*state),
            "connected model=iPhone 13 ios=17.5 usedGB=0 trustedBefore=1 trustMadeByApp=0 ownerName=anna");
  {
    auto watch = shared->watch.lock();
    ASSERT_TRUE(watch->facts);
    EXPECT_EQ(watch->facts->pairing.host_id, "HOST-TRUSTED-EARLIER");
  }

  sim->detach(id);
  // Without this the loop below would end at once, still holding the connected state.
  state.reset();
  for (int i = 0; i < 100 && !state; ++i) {
    run_for(context, 50ms);
    state = receiver.try_receive();
  }
  ASSERT_TRUE(state);
  EXPECT_EQ(describe(*state), "waiting");
  EXPECT_FALSE(shared->watch.lock()->facts);

  shared->closing = true;
  shared->wake.notify();
  // ensure_watcher gives back no handle to wait on, so the loop gets 100 ms to see `closing` and
  // drop its watcher while the context still exists.
  run_for(context, 100ms);
}

}  // namespace
}  // namespace tarnik::device
