// The device watcher, pass by pass: one table against a scripted backend with short timings and a
// clock of the test's, then the real road against the simulated phone.
#include "engine/device/watch/device_watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <functional>
#include <variant>

#include "engine/device-link/pair_record.hpp"
#include "engine/device/watch/scripted_backend.hpp"
#include "tests/support/run_task.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace tarnik::device {
namespace {

using namespace std::chrono_literals;
using test::kNever;
using test::Listing;
using test::PairAnswer;
using test::record_for;
using test::RecordFault;
using test_support::run_for;
using test_support::run_until_done;

// Wall and steady time move only through advance, so retry deadlines and "since" values are exact
// however slow the machine is. Waits on the io_context still run in real time.
class ManualClock final : public WatchClock {
 public:
  static constexpr WallTime kStart = WallTime(std::chrono::seconds(1'700'000'000));
  WallTime wall_now() const override { return wall; }
  SteadyTime steady_now() const override { return steady; }
  void advance(Duration d) {
    // The wall clock's tick may be coarser than Duration, so the step needs an explicit,
    // truncating cast. Both clocks move by the same step, or retries and reported waits would
    // drift apart.
    wall += std::chrono::duration_cast<WallTime::duration>(d);
    steady += d;
  }
  WallTime wall = kStart;
  SteadyTime steady = SteadyTime(std::chrono::hours(100));
};

// "Connected trusted_before=1 record_stored=0", "Several 2", "NotAnswering since +0s", "TrustAsked"...
std::string describe(const WatchOutcome& outcome, WallTime start) {
  // The three outcomes that carry data are spelled out first; the others fall through to the name
  // table.
  if (auto* c = outcome.get<WatchOutcome::Connected>())
    return "Connected trusted_before=" + std::to_string(c->facts.trusted_before) +
           " record_stored=" + std::to_string(c->facts.record_stored);
  if (auto* s = outcome.get<WatchOutcome::Several>()) return "Several " + std::to_string(s->count);
  // Whole seconds since `start`, which must come from the clock the watcher uses. With
  // ManualClock::kStart, a wait begun before any advance reads "+0s".
  if (auto* n = outcome.get<WatchOutcome::NotAnswering>())
    return "NotAnswering since +" +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(n->since - start).count()) + "s";
  // Indexed by the variant's index(), so the order must be that of WatchOutcome's alternatives:
  // TrustAsked is the fifth, index 4. The entries for Connected, Several and NotAnswering are
  // returned above and only keep the positions right.
  static constexpr const char* kNames[] = {"Connected",   "NoService",   "NoPhone",      "Several",  "TrustAsked",
                                           "PhoneLocked", "TrustDenied", "NotAnswering", "Unchanged"};
  return kNames[outcome.value.index()];
}

// Apart from retry_delay these limits pass in real time, so they are short. Several rows and the
// quitting test pick their waits to fit the 10 ms delay and the 100 ms step, so a change here has
// to be checked against them.
WatchTimings short_timings() {
  WatchTimings t;
  t.pairing_delay = 10ms;
  t.pairing_step = 100ms;
  t.list_limit = 100ms;
  t.record_limit = 100ms;
  t.retry_delay = 3s;  // on the manual clock
  t.facts_wait = 10s;  // a loaded machine's facts read; the slow read's row sets its own
  return t;
}

struct Fixture {
  // The watcher's tasks are aborted and left to unwind before the context goes.
  ~Fixture() {
    watcher.reset();
    run_for(context, 1s);
  }

  // Declared first and so destroyed last: the watcher and its tasks hold this context's executor.
  asio::io_context context;
  std::shared_ptr<test::ScriptedBackend> backend = std::make_shared<test::ScriptedBackend>();
  // Refers to the state the backend owns, so it must be declared after `backend`. Tests change the
  // script through it between passes.
  test::Played& played = *backend->played;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<DeviceWatcher> watcher =
      std::make_unique<DeviceWatcher>(backend, context.get_executor(), short_timings(), clock);

  // Puts a fresh watcher in place, with no attempt, no first sights and no cached records, so a
  // row calls it in its setup before any pass.
  void use_timings(WatchTimings timings) {
    watcher = std::make_unique<DeviceWatcher>(backend, context.get_executor(), timings, clock);
  }

  // The standing answer is replaced as a whole, so a delay set by an earlier list_fails does not
  // carry over.
  void list(std::vector<ListedDevice> devices) { played.listing.then = {Listing(std::move(devices))}; }
  void list_fails(DeviceError error, Duration delay = {}) {
    played.listing.then = {unexpected(std::move(error)), delay};
  }
  // Takes the lock the backend's operations share and copies the count out. Rows use it to tell
  // that an aborted task has really ended, not only been forgotten.
  int running() {
    std::lock_guard lock(played.mutex);
    return played.running;
  }
};

// A1 and A2 are one phone plugged in twice: same UDID, new usbmuxd id. The attempt belongs to the
// pair of both, while cached records and first sights go by UDID, so moving from A1 to A2 tells
// apart what is dropped and what is kept.
const ListedDevice A1{"UDID-A", 1}, A2{"UDID-A", 2}, B3{"UDID-B", 3};

// A step of a row: a wanted pass and what it gives, a not-wanted pass, or something the test does.
struct Pass {
  // In the spelling of describe.
  std::string outcome;
  std::string phase;  // the attempt after the pass
};
// Runs record_first_seen. It has no outcome of its own; a later trusted_before shows what it
// noted.
struct FirstSeen {};
using Act = std::function<void(Fixture&)>;
using Step = std::variant<Pass, FirstSeen, Act>;

// Lets real time pass so that tasks can run. The manual clock stays put, so no retry comes due by
// this.
Act wait(Duration d) {
  return [d](Fixture& f) { run_for(f.context, d); };
}
// Once the pairing task has had the answer to its `calls`-th request and has taken it in.
Act answered(int calls) {
  return [calls](Fixture& f) {
    EXPECT_TRUE(test_support::run_until(f.context, [&] {
      std::lock_guard lock(f.played.mutex);
      // Tests for equality, so it has to be called before a further request is answered; once the
      // count has gone past `calls` this would only time out.
      return f.played.pairs_answered == calls;
    })) << "pairing request " << calls << " answered";
    // A context that has stopped runs nothing until restarted. The polls then run what is ready,
    // which lets the pairing task take in the answer, without waiting for timers that are not yet
    // due.
    f.context.restart();
    while (f.context.poll() > 0) {
    }
  };
}
// Passes until one gives `outcome` with the attempt in `phase` (up to a minute); those before give
// `meanwhile`.
Act pass_until(std::string outcome, std::string phase, std::string meanwhile) {
  return [=](Fixture& f) {
    // The real clock, since the manual one stands still during the loop and would never reach a
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      std::string got = describe(run_until_done(f.context, f.watcher->watch_pass()), ManualClock::kStart);
      // Running out of time takes the same branch, so the test ends with the last outcome set
      // against the wanted one instead of looping on.
      if (got == outcome || std::chrono::steady_clock::now() > deadline) {
        EXPECT_EQ(got, outcome);
        EXPECT_EQ(f.watcher->attempt_phase(), phase);
        return;
      }
      EXPECT_EQ(got, meanwhile);
      run_for(f.context, 10ms);
    }
  };
}
// Moves the manual clock only and runs no task: a retry set for +3s is due after later(3s), but
// the read starts with the next pass.
Act later(Duration d) {
  return [d](Fixture& f) { f.clock->advance(d); };
}
Act list(std::vector<ListedDevice> devices) {
  return [devices](Fixture& f) { f.list(devices); };
}
// A check that holds now or once what is under way has run on (up to a minute).
Act expect(std::function<bool(Fixture&)> check, std::string what) {
  // Runs the context until the check holds, so it suits work still unwinding. A check that already
  // holds passes at once: "facts_calls == 1" says one read so far, not that no second will follow.
  return [check, what](Fixture& f) { EXPECT_TRUE(test_support::run_until(f.context, [&] { return check(f); })) << what; };
}

// One scenario: `setup` scripts the backend before the first step, then the steps run in order
// against the same watcher.
struct Row {
  std::string name;
  std::function<void(Fixture&)> setup;
  std::vector<Step> steps;
};

TEST(DeviceWatcher, PassesAndTheirOutcomes) {
  // One phone, for which usbmuxd already holds a record with this host ID.
  auto records = [](std::string host_id) {
    return [host_id](Fixture& f) {
      f.list({A1});
      f.played.records.insert_or_assign("UDID-A", record_for(host_id));
    };
  };
  auto no_records = [](Fixture& f) { f.list({A1}); };
  // Dropping an attempt only asks its tasks to stop; they need turns of the context to end, hence
  // a check that waits.
  const Act nothing_running = expect([](Fixture& f) { return f.running() == 0; }, "every task ended");

  const std::vector<Row> rows = {
      {"a phone trusted before this run is read once, trusted_before",
       records("H1"),
       {FirstSeen{},
        expect([](Fixture& f) { return f.watcher->first_seen().at("UDID-A") == "H1"; }, "first sight noted"),
        Pass{"Connected trusted_before=1 record_stored=1", "Known"},
        Pass{"Connected trusted_before=1 record_stored=1", "Known"},
        expect([](Fixture& f) { return f.played.facts_calls == 1; }, "facts read once")}},
      {"a phone without a record is paired, saved and read; not trusted before, also once plugged in again",
       no_records,
       {FirstSeen{}, Pass{"TrustAsked", "Pairing"}, answered(1),
        Pass{"Connected trusted_before=0 record_stored=1", "Known"},
        expect([](Fixture& f) { return f.played.saves == 1 && f.played.records.contains("UDID-A"); }, "saved"),
        list({}), Pass{"NoPhone", "none"}, list({A2}), Pass{"Connected trusted_before=0 record_stored=1", "Known"}}},
      {"a record other than the one at first sight was not trusted before",
       records("H1"),
       {FirstSeen{}, [](Fixture& f) { f.played.records.insert_or_assign("UDID-A", record_for("H2")); },
        Pass{"Connected trusted_before=0 record_stored=1", "Known"}}},
      {"a record usbmuxd would not keep is used from the cache, not stored",
       [](Fixture& f) {
         f.list({A1});
         // The new record then lives only in the watcher's own cache. It outlasts the attempt, so
         // the same phone plugged in again connects without a second pairing request, with
         // record_stored=0.
         f.played.save_fails = true;
       },
       {Pass{"TrustAsked", "Pairing"}, answered(1), Pass{"Connected trusted_before=0 record_stored=0", "Known"},
        list({}), Pass{"NoPhone", "none"}, list({A2}), Pass{"Connected trusted_before=0 record_stored=0", "Known"},
        expect([](Fixture& f) { return f.played.pair_calls == 1; }, "paired once")}},
      {"a slow facts read: not answering since its start, then connected",
       [](Fixture& f) {
         f.list({A1});
         f.played.records.insert_or_assign("UDID-A", record_for("H1"));
         // Two real seconds against a 50 ms facts_wait, so the first pass has to give up on the
         // read. The manual clock then moves by 1s, and the second pass still saying "+0s" shows
         // that the wait keeps its start.
         f.played.facts.then.delay = 2s;
         WatchTimings timings = short_timings();
         timings.facts_wait = 50ms;
         f.use_timings(timings);
       },
       {Pass{"NotAnswering since +0s", "FactsReading"}, later(1s), Pass{"NotAnswering since +0s", "FactsReading"},
        later(1s), expect([](Fixture& f) { return f.running() == 0; }, "the read ended"),
        Pass{"Connected trusted_before=1 record_stored=1", "Known"},
        expect([](Fixture& f) { return f.played.facts_calls == 1; }, "one read")}},
      {"a facts read that fails twice: one wait throughout, a new read only retry_delay after each failure",
       [](Fixture& f) {
         f.list({A1});
         f.played.records.insert_or_assign("UDID-A", record_for("H1"));
         // Two failures, then the standing answer. The first, at +0s, bars reads until +3s: the
         // pass at +2s reads nothing, the one at +3s reads and fails again, and the one at +6s
         // connects. "since" stays +0s because a failed retry belongs to the same wait.
         f.played.facts.next = {{unexpected(DeviceError::other("session failed"))},
                                {unexpected(DeviceError::other("session failed"))}};
       },
       {Pass{"NotAnswering since +0s", "none"}, later(2s), Pass{"NotAnswering since +0s", "none"},
        expect([](Fixture& f) { return f.played.facts_calls == 1; }, "no read before the retry"), later(1s),
        Pass{"NotAnswering since +0s", "none"},
        expect([](Fixture& f) { return f.played.facts_calls == 2; }, "read again"), later(3s),
        Pass{"Connected trusted_before=1 record_stored=1", "Known"}}},
      {"two phones: several, and the earlier phone's pairing is aborted",
       [](Fixture& f) {
         f.list({A1});
         // An answer that never comes keeps the request open like an unanswered trust question, so
         // only an abort can bring the running count back to zero.
         f.played.pairing.then = {PairAnswer::Record, kNever};
       },
       {Pass{"TrustAsked", "Pairing"}, expect([](Fixture& f) { return f.running() == 1; }, "asking"),
        list({A1, B3}), Pass{"Several 2", "none"}, nothing_running}},
      {"unplugged while the trust question is up: no phone, pairing aborted",
       [](Fixture& f) {
         f.list({A1});
         f.played.pairing.then = {PairAnswer::Record, kNever};
       },
       {Pass{"TrustAsked", "Pairing"}, expect([](Fixture& f) { return f.running() == 1; }, "asking"),
        Pass{"TrustAsked", "Pairing"}, list({}), Pass{"NoPhone", "none"}, nothing_running}},
      {"Don't Trust holds for this attachment only",
       [](Fixture& f) {
         f.list({A1});
         // The row's 60 ms wait is longer than the 10 ms pairing_delay: had the second pass
         // started pairing again, its request would be out by then and pair_calls would be 2. A2
         // is a new attachment, so there the question is asked anew.
         f.played.pairing.then = {PairAnswer::Denied};
       },
       {Pass{"TrustAsked", "Pairing"}, answered(1), Pass{"TrustDenied", "DeniedTrust"}, wait(60ms),
        Pass{"TrustDenied", "DeniedTrust"}, expect([](Fixture& f) { return f.played.pair_calls == 1; }, "asked once"),
        list({}), Pass{"NoPhone", "none"}, list({A2}), Pass{"TrustAsked", "Pairing"}}},
      {"a locked phone, then its trust question; every request with one host ID",
       [](Fixture& f) {
         f.list({A1});
         f.played.pairing.next = {{PairAnswer::Locked}, {PairAnswer::Locked}};
         // After two locked answers the third request hangs. Passes may go on saying PhoneLocked
         // for a while once it is out, which is why the row uses pass_until.
         f.played.pairing.then = {PairAnswer::Record, kNever};
       },
       {Pass{"TrustAsked", "Pairing"}, answered(1), Pass{"PhoneLocked", "Pairing"},
        expect([](Fixture& f) { return f.played.pair_calls == 3 && f.running() == 1; }, "asked a third time"),
        pass_until("TrustAsked", "Pairing", "PhoneLocked"),
        expect(
            [](Fixture& f) {
              // Only that the ID stays the same matters; its value is not known here.
              auto& ids = f.played.pair_host_ids;
              return ids.size() == 3 && ids[0] == ids[1] && ids[1] == ids[2];
            },
            "three requests, one host ID")}},
      {"usbmuxd missing three times running drops the attempt; a list in between resets the count",
       records("H1"),
       {Pass{"Connected trusted_before=1 record_stored=1", "Known"},
        [](Fixture& f) { f.list_fails(DeviceError::service_missing("device socket io failed")); },
        Pass{"NoService", "Known"}, Pass{"NoService", "Known"}, Pass{"NoService", "none"}, list({A1}),
        Pass{"Connected trusted_before=1 record_stored=1", "Known"},
        [](Fixture& f) { f.list_fails(DeviceError::service_missing("device socket io failed")); },
        Pass{"NoService", "Known"}}},
      {"a list that times out or fails while connected changes nothing",
       records("H1"),
       {Pass{"Connected trusted_before=1 record_stored=1", "Known"},
        [](Fixture& f) { f.list_fails(DeviceError::other("late"), kNever); }, Pass{"Unchanged", "Known"},
        [](Fixture& f) { f.list_fails(DeviceError::other("garbled")); }, Pass{"Unchanged", "Known"}, list({A1}),
        Pass{"Connected trusted_before=1 record_stored=1", "Known"},
        expect([](Fixture& f) { return f.played.facts_calls == 1; }, "not read again")}},
      {"a record the phone refuses: pairing again, the refused record not tried again meanwhile",
       [](Fixture& f) {
         f.list({A1});
         f.played.records.insert_or_assign("UDID-A", record_for("H1"));
         // The first pass reads with H1, is refused and starts pairing within the same pass, hence
         // TrustAsked at once. The second read uses the newly paired record, which makes two in
         // all.
         f.played.refused_hosts = {"H1"};
       },
       {Pass{"TrustAsked", "Pairing"}, expect([](Fixture& f) { return f.played.facts_calls == 1; }, "one read"),
        answered(1), Pass{"Connected trusted_before=0 record_stored=1", "Known"},
        expect([](Fixture& f) { return f.played.facts_calls == 2 && f.played.saves == 1; }, "new record read")}},
      {"a record that appears while pairing runs is read, and pairing is aborted; it is kept for later",
       [](Fixture& f) {
         f.list({A1});
         // Pairing never answers, so the connection can only come from H9 showing up in usbmuxd.
         // After the records are cleared, A2 connects from the watcher's cache, hence
         // record_stored=0 at the end.
         f.played.pairing.then = {PairAnswer::Record, kNever};
       },
       {Pass{"TrustAsked", "Pairing"},
        [](Fixture& f) { f.played.records.insert_or_assign("UDID-A", record_for("H9")); },
        Pass{"Connected trusted_before=0 record_stored=1", "Known"}, nothing_running, list({}),
        Pass{"NoPhone", "none"}, [](Fixture& f) { f.played.records.clear(); }, list({A2}),
        Pass{"Connected trusted_before=0 record_stored=0", "Known"}}},
      {"a record that appears while pairing runs but fails: not tried again for retry_delay",
       [](Fixture& f) {
         f.list({A1});
         f.played.pairing.then = {PairAnswer::Record, kNever};
         // Fails the first read of H9 only. The attempt stays in Pairing, and H9 is left alone
         // until the clock has moved by retry_delay.
         f.played.facts.next = {{unexpected(DeviceError::other("session failed"))}};
       },
       {Pass{"TrustAsked", "Pairing"},
        [](Fixture& f) { f.played.records.insert_or_assign("UDID-A", record_for("H9")); },
        Pass{"NotAnswering since +0s", "Pairing"}, Pass{"NotAnswering since +0s", "Pairing"},
        expect([](Fixture& f) { return f.played.facts_calls == 1; }, "one read"), later(3s),
        Pass{"Connected trusted_before=0 record_stored=1", "Known"}}},
      {"a pairing that ends otherwise starts again on the next pass",
       [](Fixture& f) {
         f.list({A1});
         f.played.pairing.next = {{PairAnswer::Other}};
         // The second request hangs, so the count of two is stable. It goes out only after
         // pairing_delay, which is why the row waits for it with expect.
         f.played.pairing.then = {PairAnswer::Record, kNever};
       },
       {Pass{"TrustAsked", "Pairing"}, answered(1), Pass{"Unchanged", "none"}, Pass{"TrustAsked", "Pairing"},
        expect([](Fixture& f) { return f.played.pair_calls == 2; }, "asked again")}},
      {"record reads that fail before any attempt",
       [](Fixture& f) {
         f.list({A1});
         // None of the three faults may start pairing: a record that could not be read is not a
         // record that is absent, so the phase stays "none".
         f.played.record_fault = RecordFault::ServiceMissing;
       },
       {Pass{"NoService", "none"}, [](Fixture& f) { f.played.record_fault = RecordFault::Other; },
        Pass{"Unchanged", "none"}, [](Fixture& f) { f.played.record_fault = RecordFault::Silent; },
        Pass{"Unchanged", "none"}}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row, so no attempt, cached record or clock step leaks into the next.
    Fixture f;
    row.setup(f);
    int pass = 0;
    for (const Step& step : row.steps) {
      if (auto* expected = std::get_if<Pass>(&step)) {
        // Counts wanted passes only: "pass 2" in a failure is the row's second Pass, whatever
        // steps lie between.
        ++pass;
        WatchOutcome got = run_until_done(f.context, f.watcher->watch_pass());
        EXPECT_EQ(describe(got, ManualClock::kStart), expected->outcome) << "pass " << pass;
        EXPECT_EQ(f.watcher->attempt_phase(), expected->phase) << "pass " << pass;
      } else if (std::holds_alternative<FirstSeen>(step)) {
        run_until_done(f.context, f.watcher->record_first_seen());
      } else {
        std::get<Act>(step)(f);
      }
    }
  }
}

// The watcher of the engine settings, reaching the simulated phone at its TCP address.
struct Road {
  Road() {
    config.usbmuxd_address = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), sim->port());
    // The limits not set here keep their defaults, and so does the clock, which is the real one.
    WatchTimings timings;
    timings.pairing_delay = 20ms;
    timings.pairing_step = 100ms;
    watcher = std::make_unique<DeviceWatcher>(config, context.get_executor(), timings);
  }
  ~Road() {
    watcher.reset();
    run_for(context, 1s);
  }

  std::uint32_t attach(std::string udid, std::function<void(phone_sim::PhoneSpec&)> change = {}) {
    auto spec = phone_sim::phone_spec(std::move(udid));
    spec.values.set("ProductType", core::plist::Value("iPhone14,5"));
    // Applied last, so a test can override the values set above.
    if (change) change(spec);
    return sim->attach(std::move(spec));
  }
  WatchOutcome pass() { return run_until_done(context, watcher->watch_pass()); }
  // Passes 50 ms apart until one gives `last` (at most 100); what they gave, each change once.
  std::vector<std::string> passes_until(const std::string& last) {
    std::vector<std::string> seen;
    // Gives up after 100 passes and returns what it saw, so callers still have to check the last
    // entry.
    for (int i = 0; i < 100 && (seen.empty() || seen.back() != last); ++i) {
      std::string got = describe(pass(), WallTime{});
      // On the real clock the seconds differ from run to run; cut off, repeated waits count as one
      // entry.
      if (got.starts_with("NotAnswering")) got = "NotAnswering";
      // Only neighbours are merged: TrustAsked, TrustAsked, Connected gives two entries, but an
      // outcome that comes back later is listed again.
      if (seen.empty() || seen.back() != got) seen.push_back(got);
      run_for(context, 50ms);
    }
    return seen;
  }

  // Built before the constructor body asks for its port, and destroyed after the context and the
  // watcher.
  std::unique_ptr<phone_sim::PhoneSim> sim = phone_sim::PhoneSim::on_loopback();
  asio::io_context context;
  EngineConfig config;
  std::unique_ptr<DeviceWatcher> watcher;
};

TEST(DeviceWatcherOnTheSimulatedPhone, NoPhoneThenOneTrustedBeforeThenTwo) {
  Road road;
  EXPECT_EQ(describe(road.pass(), WallTime{}), "NoPhone");
  std::uint32_t id = road.attach("UDID-A");
  // Has to come before the first sight below: noted without a record, the phone would count as not
  // trusted before.
  road.sim->trust_new_host(id, "HOST-TRUSTED-EARLIER");
  run_until_done(road.context, road.watcher->record_first_seen());
  WatchOutcome connected = road.pass();
  // A pass waits a second for the facts; a loaded machine may take several.
  for (int i = 0; i < 60 && connected.is<WatchOutcome::NotAnswering>(); ++i) connected = road.pass();
  ASSERT_EQ(describe(connected, WallTime{}), "Connected trusted_before=1 record_stored=1");
  const DeviceFacts& facts = connected.get<WatchOutcome::Connected>()->facts;
  EXPECT_EQ(facts.phone.model_name, "iPhone 13");
  EXPECT_EQ(facts.pairing.host_id, "HOST-TRUSTED-EARLIER");
  EXPECT_EQ(facts.device, (ListedDevice{"UDID-A", id}));

  road.attach("UDID-B");
  EXPECT_EQ(describe(road.pass(), WallTime{}), "Several 2");
  EXPECT_EQ(road.watcher->attempt_phase(), "none");
}

TEST(DeviceWatcherOnTheSimulatedPhone, PairsWhileTheTrustQuestionIsUpAndStoresTheRecord) {
  Road road;
  std::uint32_t id = road.attach(
      "UDID-A", [](phone_sim::PhoneSpec& spec) { spec.pairing.errors_first = {"PairingDialogResponsePending"}; });
  auto seen = road.passes_until("Connected trusted_before=0 record_stored=1");
  EXPECT_EQ(seen.front(), "TrustAsked");
  EXPECT_EQ(seen.back(), "Connected trusted_before=0 record_stored=1");
  // The host the phone paired with and the record saved in usbmuxd must carry the same ID,
  // otherwise the stored record would be of no use in a later run.
  auto hosts = road.sim->log(id).paired_hosts;
  ASSERT_EQ(hosts.size(), 1u);
  auto stored = road.sim->pair_record("UDID-A");
  ASSERT_TRUE(stored);
  auto record = link::pairing_file_from_bytes(*stored);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->host_id, hosts[0]);
}

TEST(DeviceWatcherOnTheSimulatedPhone, LockedThenDeniedThenUnpluggedWhileAsked) {
  Road road;
  std::uint32_t locked = road.attach("UDID-A", [](phone_sim::PhoneSpec& spec) {
    // Three locked answers about 100 ms apart, with passes every 50 ms, leave time for at least
    // one pass to report PhoneLocked before the denial.
    spec.pairing.errors_first = {"PasswordProtected", "PasswordProtected", "PasswordProtected"};
    spec.pairing.outcome = "UserDeniedPairing";
  });
  auto seen = road.passes_until("TrustDenied");
  EXPECT_EQ(seen.front(), "TrustAsked");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "PhoneLocked"), seen.end());
  EXPECT_EQ(seen.back(), "TrustDenied");

  road.sim->detach(locked);
  EXPECT_EQ(describe(road.pass(), WallTime{}), "NoPhone");
  std::uint32_t asked = road.attach("UDID-C", [](phone_sim::PhoneSpec& spec) {
    // Thirty pending answers at a 100 ms step last about 3 s, well beyond the 300 ms run below, so
    // the question is still open when the phone is unplugged.
    spec.pairing.errors_first.assign(30, "PairingDialogResponsePending");
  });
  EXPECT_EQ(road.passes_until("TrustAsked").back(), "TrustAsked");
  run_for(road.context, 300ms);  // the question is up
  EXPECT_EQ(describe(road.pass(), WallTime{}), "TrustAsked");
  road.sim->detach(asked);
  EXPECT_EQ(describe(road.pass(), WallTime{}), "NoPhone");
  EXPECT_EQ(road.watcher->attempt_phase(), "none");
  EXPECT_TRUE(road.sim->log(asked).paired_hosts.empty());
}

TEST(DeviceWatcherOnTheSimulatedPhone, ASlowFactsReadIsNotAnsweringUntilThePhoneGoes) {
  Road road;
  // The phone falls silent at this request, so the facts read hangs and the first pass waits out
  // its facts_wait of 1 s.
  std::uint32_t id = road.attach("UDID-A", [](phone_sim::PhoneSpec& spec) { spec.silent_from = "GetValue"; });
  road.sim->trust_new_host(id, "HOST-TRUSTED-EARLIER");
  WatchOutcome first = road.pass();
  ASSERT_TRUE(first.is<WatchOutcome::NotAnswering>());
  EXPECT_EQ(road.watcher->attempt_phase(), "FactsReading");
  WatchOutcome second = road.pass();
  ASSERT_TRUE(second.is<WatchOutcome::NotAnswering>());
  // Both passes report one wait: its start is kept, not set anew by each pass.
  EXPECT_EQ(second.get<WatchOutcome::NotAnswering>()->since, first.get<WatchOutcome::NotAnswering>()->since);
  road.sim->detach(id);
  EXPECT_EQ(describe(road.pass(), WallTime{}), "NoPhone");
  EXPECT_EQ(road.watcher->attempt_phase(), "none");
}

TEST(DeviceWatcherOnTheSimulatedPhone, ARecordThePhoneRefusesIsReplacedByPairingAgain) {
  Road road;
  std::uint32_t id = road.attach("UDID-A");
  road.sim->trust_new_host(id, "HOST-FORGOTTEN");
  // The phone forgets that host; usbmuxd keeps its record.
  UsbmuxBackend backend(link::UsbmuxdEndpoint{link::UsbmuxdEndpoint::TcpSocket{*road.config.usbmuxd_address}});
  auto unpaired = test_support::run_task(backend.unpair(ListedDevice{"UDID-A", id}, "HOST-FORGOTTEN"));
  ASSERT_TRUE(unpaired) << unpaired.error().debug_form();

  auto seen = road.passes_until("Connected trusted_before=0 record_stored=1");
  EXPECT_EQ(seen.front(), "TrustAsked");
  EXPECT_EQ(seen.back(), "Connected trusted_before=0 record_stored=1");
  auto hosts = road.sim->log(id).paired_hosts;
  // Only the new pairing is logged; the trust set up through trust_new_host does not count.
  ASSERT_EQ(hosts.size(), 1u);
  auto record = link::pairing_file_from_bytes(*road.sim->pair_record("UDID-A"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->host_id, hosts[0]);
  EXPECT_NE(record->host_id, "HOST-FORGOTTEN");
}

// Quitting while the watcher pairs a phone again (its record refused on every session) at several
// moments of the pairing task: once the watcher and then the context are gone, with nothing run in
// between, no task of the watcher's is left holding the backend. A task that outlived the context
// would be one kept alive by a handle it owns itself.
TEST(DeviceWatcher, QuittingWhilePairingAgainLeavesNoTaskBehind) {
  struct Moment {
    std::string name;
    test::Timed<PairAnswer> pairing;
    Duration after;  // since the pass that started the pairing task
  };
  // The first request goes out about 10 ms after the pass. So at 50 ms it is pending, at 300 ms it
  // has lasted more than two 100 ms steps, and at 60 ms a locked phone has answered while the next
  // request is not due until about 110 ms.
  const std::vector<Moment> moments = {
      {"before its first request", {PairAnswer::Record, kNever}, 0ms},
      {"while the request runs", {PairAnswer::Record, kNever}, 50ms},
      {"once the request outlasted two steps", {PairAnswer::Record, kNever}, 300ms},
      {"between two requests to a locked phone", {PairAnswer::Locked, {}}, 60ms},
  };
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    auto backend = std::make_shared<test::ScriptedBackend>();
    // Watched apart from the backend, since an operation could hold this state without holding the
    // backend itself.
    std::weak_ptr<test::Played> played = backend->played;
    {
      auto context = std::make_unique<asio::io_context>();
      auto watcher =
          std::make_unique<DeviceWatcher>(backend, context->get_executor(), short_timings(), std::make_shared<ManualClock>());
      {
        std::lock_guard lock(backend->played->mutex);
        backend->played->listing.then = {Listing(std::vector<ListedDevice>{A1})};
        backend->played->records.insert_or_assign("UDID-A", record_for("HOST-FORGOTTEN"));
        backend->played->refused_hosts = {"HOST-FORGOTTEN"};
        backend->played->pairing.then = moment.pairing;
      }
      EXPECT_EQ(describe(run_until_done(*context, watcher->watch_pass()), ManualClock::kStart), "TrustAsked");
      EXPECT_EQ(watcher->attempt_phase(), "Pairing");
      // With 0 ms the context is not run at all, as even a short run could move the pairing task
      // on.
      if (moment.after > Duration::zero()) run_for(*context, moment.after);
      // The watcher goes first, which aborts its tasks, and the context right after, so they are
      // torn down without another turn to run.
      watcher.reset();
      context.reset();
    }
    // The one owner left is this test's own pointer.
    EXPECT_EQ(backend.use_count(), 1) << "a task of the watcher outlived the context";
    backend.reset();
    EXPECT_TRUE(played.expired()) << "a backend operation outlived the context";
  }
}

TEST(DeviceWatcher, NotAnsweringText) {
  // The name goes in as given, so the article has to come from the caller.
  EXPECT_EQ(not_answering_text("the iPhone", 20), "the iPhone didn't answer within 20 s");
}

}  // namespace
}  // namespace tarnik::device
