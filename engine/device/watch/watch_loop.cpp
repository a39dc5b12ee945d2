/*
 * Turns each watch pass into what the page is shown. The loop awaits a pass, maps its outcome to a
 * state with state_for_outcome, and hands both to publish_state, which updates the shared record
 * under the watch lock and sends only after releasing it. No lock is held while a pass, the trust
 * hook or the pause runs, so other tasks can set `wanted` or add subscribers meanwhile. A wake
 * only shortens the pause; what the next pass does depends on `closing` and `wanted`, read again
 * at its top.
 */
#include "engine/device/watch/watch_loop.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>
#include <vector>

#include "engine/core/async/race.hpp"
#include "engine/core/async/time.hpp"
#include "engine/device/watch/connected_facts.hpp"

namespace tarnik::device {

namespace {

// Gives the sleep a bool result so that it fits race<bool>; the value itself is never read.
Task<bool> pause(Duration interval) {
  co_await core::async::sleep_for(interval);
  co_return true;
}

// The pause between two passes: `watch_interval`, ended early by a wake.
Task<void> wait_between_passes(WatchShared& shared) {
  core::async::NotificationSignal wake(shared.wake);
  auto pausing = core::async::race<bool>({&wake}, pause(shared.config.watch_interval));
  co_await std::move(pausing);
}

std::uint64_t milliseconds_since_epoch(WallTime time) {
  auto since_epoch = time.time_since_epoch();
  // A negative count cast to unsigned would wrap to a huge number, so a time before the epoch
  // becomes 0.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

bool is_space(UChar32 c) { return u_isUWhiteSpace(c); }

// The first whitespace-separated word of `text`.
icu::UnicodeString first_word(const icu::UnicodeString& text) {
  // Indices count UTF-16 units, while moveIndex32 steps by whole code points, so a surrogate pair
  // is not split.
  int32_t start = 0;
  while (start < text.length() && is_space(text.char32At(start))) start = text.moveIndex32(start, 1);
  int32_t end = start;
  while (end < text.length() && !is_space(text.char32At(end))) end = text.moveIndex32(end, 1);
  // The result may alias the buffer of `text`, so that buffer must outlive it unchanged. In
  // owner_name_from it is the buffer of `name`.
  return text.tempSubStringBetween(start, end);
}

bool is_name_word(const icu::UnicodeString& word) {
  // Counts code points, so 40 pass and 41 fail. An empty word passes this function, which is why
  // the caller tests for one first.
  if (word.countChar32() > 40) return false;
  for (int32_t i = 0; i < word.length(); i = word.moveIndex32(i, 1)) {
    UChar32 c = word.char32At(i);
    if (c != u'-' && !u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return false;
  }
  return true;
}

// The same phone on the same attachment and record, with the same facts.
bool same_connected_phone(const DeviceFacts& a, const DeviceFacts& b) {
  // trusted_before is not compared, and of the pairing only the host id, so a difference elsewhere
  // replaces the stored facts without raising change_serial.
  return a.udid == b.udid && a.device == b.device && a.pairing.host_id == b.pairing.host_id && a.phone == b.phone;
}

}  // namespace

std::string owner_name_from(const std::optional<std::string>& device_name) {
  if (!device_name) return {};
  icu::UnicodeString name = icu::UnicodeString::fromUTF8(*device_name);
  // The root locale keeps the result independent of the system language: Turkish rules would turn
  // the "I" of "IPHONE" into a dotless letter, and the prefix test below would fail.
  name.toLower(icu::Locale::getRoot());
  for (const char16_t* marker : {u"'s ", u"\u2019s "}) {
    icu::UnicodeString mark(marker);
    int32_t at = name.indexOf(mark);
    // Only the first place of each marker is tried, and each failed test moves on to the next
    // marker instead of giving up.
    if (at < 0) continue;
    icu::UnicodeString after = name.tempSubString(at + mark.length());
    // The marker has already taken one space; further ones are skipped here, so "'s   phone" still
    // matches.
    int32_t start = 0;
    while (start < after.length() && is_space(after.char32At(start))) start = after.moveIndex32(start, 1);
    after = after.tempSubString(start);
    if (!after.startsWith(icu::UnicodeString(u"iphone")) && !after.startsWith(icu::UnicodeString(u"phone"))) continue;
    icu::UnicodeString word = first_word(name.tempSubString(0, at));
    if (word.isEmpty() || !is_name_word(word)) continue;
    std::string owner;
    word.toUTF8String(owner);
    return owner;
  }
  return {};
}

std::uint64_t used_gb(std::optional<std::uint64_t> used_bytes) {
  if (!used_bytes) return 0;
  return static_cast<std::uint64_t>(std::round(static_cast<double>(*used_bytes) / 1e9));
}

std::optional<DeviceState> state_for_outcome(const WatchOutcome& outcome, WallTime now, InstallerKind installer_kind,
                                             const std::optional<std::string>& made_host_id) {
  using Kind = DeviceStateKind;
  if (auto* connected = outcome.get<WatchOutcome::Connected>()) {
    const DeviceFacts& facts = connected->facts;
    DeviceState state{Kind::Connected};
    state.model = model_or_iphone(facts);
    state.ios = facts.phone.product_version;
    state.used_gb = used_gb(facts.phone.used_bytes);
    state.trusted_before = facts.trusted_before;
    state.trust_made_by_app = trust_made_by_app(facts, made_host_id);
    state.owner_name = owner_name_from(facts.phone.device_name);
    return state;
  }
  if (outcome.is<WatchOutcome::NoService>())
    return DeviceState{installer_kind == InstallerKind::Windows ? Kind::NoService : Kind::Waiting};
  if (outcome.is<WatchOutcome::NoPhone>()) return DeviceState{Kind::Waiting};
  if (auto* several = outcome.get<WatchOutcome::Several>()) {
    DeviceState state{Kind::Several};
    state.count = several->count;
    return state;
  }
  if (outcome.is<WatchOutcome::TrustAsked>()) return DeviceState{Kind::TrustAsked};
  if (outcome.is<WatchOutcome::PhoneLocked>()) {
    DeviceState state{Kind::Waiting};
    state.listed = true;
    return state;
  }
  if (outcome.is<WatchOutcome::TrustDenied>()) return DeviceState{Kind::TrustDenied};
  if (auto* waiting = outcome.get<WatchOutcome::NotAnswering>()) {
    // A start later than `now`, as after the clock was set back, counts as no wait. With a limit
    // of 2 s, 1999 ms publishes nothing and exactly 2 s does.
    if (waiting->since > now || now - waiting->since < kNotAnsweringAfter) return std::nullopt;
    DeviceState state{Kind::NotAnswering};
    state.since = milliseconds_since_epoch(waiting->since);
    return state;
  }
  return std::nullopt;  // Unchanged
}

void publish_state(WatchShared& shared, const WatchOutcome& outcome, const std::optional<DeviceState>& state) {
  std::vector<DeviceSubscriber> subscribers;
  {
    auto watch = shared.watch.lock();
    watch->first_state_known = true;
    if (auto* connected = outcome.get<WatchOutcome::Connected>()) {
      // Compared before the copies below overwrite the old facts; a repeat of the same phone
      // refreshes them but leaves the serial alone.
      if (!watch->facts || !same_connected_phone(*watch->facts, connected->facts)) ++watch->change_serial;
      watch->facts = clone_device_facts(connected->facts);
      watch->last_facts = clone_device_facts(connected->facts);
    } else if (!outcome.is<WatchOutcome::Unchanged>() && watch->facts) {
      // last_facts stays, so the last phone is still known after it goes. A second pass without a
      // phone finds `facts` empty and does not raise the serial again.
      watch->facts.reset();
      ++watch->change_serial;
    }
    // Must come after the facts are stored: a pass with nothing to send still has to update them.
    if (!state || same_state(*state, watch->current_state)) return;
    watch->current_state = *state;
    subscribers = clone_subscribers(watch->subscribers);
  }
  DeviceState sending;
  {
    auto watch = shared.watch.lock();
    sending = watch->current_state;
  }
  for (const DeviceSubscriber& subscriber : subscribers) (void)subscriber.send(sending);  // a page gone: ignored
}

Task<void> watch_devices(std::shared_ptr<WatchShared> shared, core::async::Executor runtime) {
  // Built in its own statement because, as arguments of one call, `shared` could be moved from
  // before its config is read.
  auto watcher = std::make_unique<DeviceWatcher>(shared->config, std::move(runtime));
  co_await watch_devices_with(std::move(shared), std::move(watcher), std::make_shared<WatchClock>());
}

Task<void> watch_devices_with(std::shared_ptr<WatchShared> shared, std::unique_ptr<DeviceWatcher> watcher,
                              std::shared_ptr<const WatchClock> clock) {
  for (;;) {
    if (shared->closing.load()) {
      watcher.reset();
      co_return;
    }
    bool wanted = false;
    {
      auto watch = shared->watch.lock();
      wanted = watch->wanted;
    }
    if (!wanted) {
      co_await watcher->record_first_seen();
    } else {
      WatchOutcome outcome = co_await watcher->watch_pass();
      std::optional<std::string> made_host_id;
      // The hook is tested first because calling an empty std::function throws.
      if (auto* connected = outcome.get<WatchOutcome::Connected>(); connected && shared->made_trust_host_id)
        made_host_id = shared->made_trust_host_id(connected->facts.udid);
      auto state = state_for_outcome(outcome, clock->wall_now(), shared->config.installer_kind, made_host_id);
      publish_state(*shared, outcome, state);
    }
    co_await wait_between_passes(*shared);
  }
}

}  // namespace tarnik::device
