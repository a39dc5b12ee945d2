// The reading task: the copy key, the forwarder, the backup run into a run folder, and the settling
// of what it ended with.

#include <array>
#include <cstdio>
#include <exception>

#include "engine/core/async/spawn.hpp"
#include "engine/core/platform/folders.hpp"
#include "engine/core/random.hpp"
#include "engine/device/reading/finish_backup_receive.hpp"
#include "engine/kept/lock.hpp"
#include "engine/session/closing.hpp"
#include "engine/session/password.hpp"
#include "engine/session/reading.hpp"
#include "engine/session/reading_task.hpp"

namespace tarnik::session {

namespace {

// Runs a reading in the background from its start to its settled end. reading_task wraps
// run_reading, which draws the copy key, spawns the forwarder and lets run_backup fill a run
// folder; settle_reading then turns the outcome into one final message or none, or hands a
// finished copy on. TaskState remembers the folder while the task answers for it, so an exception
// can still clean up. The sender must be closed and the forwarder joined before any final message.
constexpr int kRunFolderTries = 8;

using Outcome = ReadOutcome;

// The numeric fields stay 0 and the found items empty, so the phase, code and text carry the whole
// meaning.
ReadProgress final_message(ReadPhase phase, std::optional<std::string> code = std::nullopt,
                           std::optional<std::string> text = std::nullopt) {
  ReadProgress message;
  message.phase = phase;
  message.code = std::move(code);
  message.message = std::move(text);
  return message;
}

ReadProgress unknown_error() { return final_message(ReadPhase::Error, "unknown"); }

// Removes the run folder, whatever that gives, and answers `outcome`.
Task<Outcome> removing(Outcome outcome, const std::filesystem::path& run_folder) {
  (void)co_await device::remove_tree_with_retries(run_folder);
  // The folder is held by reference across the await, so the caller's path must live until this
  // ends; run_backup keeps it in its own frame.
  co_return outcome;
}

// A pulled cable is kept apart from other link errors because it has its own phase on the page and
// makes settle_reading publish the device state again.
Outcome link_outcome(const link::LinkError& error) {
  if (device::is_cable_out(error)) return Outcome{Outcome::CableOut{}};
  return Outcome{Outcome::Failed{}};
}

// A full disk keeps its own outcome so the page gets "disk-full"; every other kind ends as
// "unknown".
Outcome keep_failure_outcome(const device::KeepFailure& failure) {
  if (failure.kind == device::KeepFailure::Kind::DiskFull) return Outcome{Outcome::DiskFull{}};
  return Outcome{Outcome::Failed{}};
}

// Folds eight random bytes into one number, first byte highest, which make_run_folder prints as 16
// hex digits.
Expected<std::uint64_t, SessionError> draw_name() {
  std::uint64_t value = 0;
  std::array<std::uint8_t, 8> bytes{};
  if (!core::random_bytes(bytes)) return unexpected(SessionError::other("random bytes could not be drawn"));
  for (std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

// The task's state that outlives the run, for the settling and for an exception's clean-up.
struct TaskState {
  // Set as soon as the folder exists and cleared once it is removed or the copy is settled; still
  // set after an exception, it tells reading_task what to clean up.
  std::optional<std::filesystem::path> run_folder;
};

// How the backup request's race ends the reading: an outcome (the run folder still to be removed),
// or a finish with its kind.
std::variant<Outcome, device::StatusFinish> decide(const device::RequestEnd& request, bool early_stop_seen,
                                                   const device::ReadingSummary& summary) {
  using Arm = device::RequestEnd::Arm;
  // The first three arms settle the matter by themselves; only the request's own end needs its
  // result looked at below.
  switch (request.arm) {
    case Arm::Stopped: return Outcome{Outcome::Stopped{}};
    case Arm::Failure:
      if (summary.first_failure) return keep_failure_outcome(*summary.first_failure);
      return Outcome{Outcome::Failed{}};
    case Arm::EarlyStop: return device::StatusFinish{device::FinishKind::early_stop, std::nullopt};
    case Arm::Request: break;
  }
  // The result is read without a check, so it must be set whenever the request arm won the race.
  const auto& result = *request.result;
  if (!result) {
    // An early stop outranks the link error: once it was seen, a request that ends in an error
    // still counts as a finish.
    if (early_stop_seen) return device::StatusFinish{device::FinishKind::early_stop, std::nullopt};
    // The delegate's first failure outranks the link error too, so a full disk is not shown as a
    // pulled cable.
    if (summary.first_failure) return keep_failure_outcome(*summary.first_failure);
    return link_outcome(result.error());
  }
  if (!*result) return Outcome{Outcome::Failed{}};  // no final status
  auto status = device::finish_of_status(**result);
  if (const auto* refusal = std::get_if<device::StatusRefusal>(&status))
    return Outcome{Outcome::DeviceRefused{refusal->description, static_cast<std::uint64_t>(refusal->code)}};
  return std::get<device::StatusFinish>(std::move(status));
}

// Moves the index out of a finished result. Of the failures only a full disk keeps its cause; the
// rest become Failed.
Outcome outcome_of_receive(device::ReadOutcome received) {
  if (auto* finished = std::get_if<device::ReadFinished>(&received))
    return Outcome{Outcome::Finished{std::move(finished->index), finished->report.elapsed}};
  if (const auto* refused = std::get_if<device::ReadDeviceRefused>(&received))
    return Outcome{Outcome::DeviceRefused{refused->description, static_cast<std::uint64_t>(refused->code)}};
  if (std::get<device::ReadFailed>(received).disk_full) return Outcome{Outcome::DiskFull{}};
  return Outcome{Outcome::Failed{}};
}

TARNIK_ASIO_FRAMES_BEGIN

Task<Outcome> run_backup(ReadOptions& options, const device::DeviceFacts& connected, SessionShared& shared,
                         const kept::CopyKey& key, const device::ProgressSender& events, device::StopSignal& stop,
                         TaskState& state) {
  // Each early return below goes through one of two ways: before the folder exists it returns
  // directly, afterwards through `removing`, so that no ended run leaves its folder behind.
  const device::PhoneFacts& phone = connected.phone;
  // Filled in only when the phone's answer is known; otherwise it stays empty and is passed to the
  // delegate as unknown further down.
  if (!options.apple_encrypted && phone.has_backup_password != device::kBackupPasswordUnknown)
    options.apple_encrypted = phone.has_backup_password == device::kBackupPassword;
  // Rounded up to whole seconds: 66e9 used bytes give 2,000 s, and one byte more gives 2,001.
  if (!options.expected && phone.used_bytes)
    options.expected = std::chrono::seconds(*phone.used_bytes / kReadingBytesPerSecond +
                                            (*phone.used_bytes % kReadingBytesPerSecond != 0));

  auto made = make_run_folder(shared.work_area, draw_name, *shared.files);
  // Tested before the general failure, which would turn a lack of space into "unknown".
  if (!made && made.error().kind() == SessionError::Kind::NoSpace) co_return Outcome{Outcome::DiskFull{}};
  if (!made) co_return Outcome{Outcome::Failed{}};
  const std::filesystem::path run_folder = *made;
  // Recorded before the first await that follows, so an exception from any later step finds the
  // folder.
  state.run_folder = run_folder;

  device::ListedDevice device = co_await device::reading_device(connected);
  // Three ends are possible: stopped, a link error, or the service link. The first two are handled
  // before the link is taken out of the variant.
  device::ServiceStart started = co_await device::start_reading_service(connected, device, stop);
  if (std::holds_alternative<device::Stopped>(started)) co_return co_await removing(Outcome{Outcome::Stopped{}}, run_folder);
  if (const auto* error = std::get_if<link::LinkError>(&started))
    co_return co_await removing(link_outcome(*error), run_folder);
  link::ServiceLink service = std::move(std::get<link::ServiceLink>(started));

  device::EnvHooks hooks = device::make_env_hooks(device::new_still_listed_hook(connected.backend));
  // Uses the session's own free-space function, the same one begin_reading and compute_preflight
  // ask.
  hooks.free_space = shared.free_space;
  device::ReadingLink reading = device::open_reading_link(std::move(service.stream), connected.udid);
  // The lockdown client in `service` is held through this exchange and destroyed in the small
  // block after it has succeeded.
  device::ExchangeEnd exchanged = co_await device::exchange_versions(reading.client, stop);
  if (std::holds_alternative<device::Stopped>(exchanged))
    co_return co_await removing(Outcome{Outcome::Stopped{}}, run_folder);
  if (const auto* error = std::get_if<link::LinkError>(&exchanged))
    co_return co_await removing(link_outcome(*error), run_folder);
  { link::LockdownClient keep_alive = std::move(service.lockdown_client); }

  // An optional so it can be released right after the backup request ends; an early return or an
  // exception releases it through the destructor.
  std::optional<device::KeepAwake> awake(hooks.keep_awake());
  // The forwarder turns this into the waitPasscode message that carries a time; the one
  // begin_reading sent has none.
  events.send(device::WaitPasscode{});

  device::ReadingOptions run_options;
  run_options.contacts = options.contacts;
  if (options.expected) run_options.expected_duration = *options.expected;
  run_options.early_stop = options.early_stop;
  // Maps the optional back to the three-valued form: empty to unknown, true and false to the two
  // known answers.
  run_options.has_backup_password = !options.apple_encrypted ? device::kBackupPasswordUnknown
                                    : *options.apple_encrypted ? device::kBackupPassword
                                                               : device::kNoBackupPassword;
  auto delegate = device::new_reading_delegate(run_folder, connected.udid, key, run_options, hooks, reading.tap, events);
  if (!delegate) co_return co_await removing(Outcome{Outcome::Failed{}}, run_folder);
  (*delegate)->use_file_system(*shared.files);
  // The request runs against the stop signal, a delegate failure and an early stop; `request.arm`
  // says which of them ended it, and decide reads that.
  device::RequestEnd request = co_await device::request_backup_raced(reading.client, run_folder, **delegate, stop);
  { link::MobileBackup2Client closing = std::move(reading.client); }
  awake.reset();
  // Must be read before finish_delegate, which consumes the delegate.
  const bool early_stop_seen = (*delegate)->early_stop_seen();
  device::ReadingSummary summary = device::finish_delegate(std::move(*delegate));
  // Needs the summary whole, so it comes before the summary is moved into finish_backup_receive.
  device::ReadingReport report = device::take_progress_snapshot(summary, *reading.tap, reading.start);

  auto decision = decide(request, early_stop_seen, summary);
  // An outcome here means there is no copy to finish: the folder goes and the outcome is passed
  // on. Otherwise the decision holds the kind of finish.
  if (auto* ended = std::get_if<Outcome>(&decision)) {
    Outcome outcome = std::move(*ended);
    co_return co_await removing(std::move(outcome), run_folder);
  }
  const device::StatusFinish finish = std::get<device::StatusFinish>(std::move(decision));
  std::optional<std::string> description = finish.description;
  device::ReadOutcome received = co_await device::finish_backup_receive(
      std::move(report), std::move(description), std::move(summary), run_folder, key, run_options, finish.kind);
  co_return outcome_of_receive(std::move(received));
}

// After a cable-out: the connected state the page may have missed while it showed the reading.
void publish_again(SessionShared& shared, std::uint64_t serial_at_start) {
  // Both are filled under the watch lock and used after its release, so no subscriber is called
  // while the lock is held.
  std::optional<device::DeviceState> state;
  std::vector<device::DeviceSubscriber> subscribers;
  {
    auto watch = shared.watch.lock();
    // An unchanged serial means the page missed nothing since the reading began, and a state other
    // than Connected is not sent from here.
    if (watch->change_serial == serial_at_start || watch->current_state.state != device::DeviceStateKind::Connected)
      return;
    state = watch->current_state;
    subscribers = device::clone_subscribers(watch->subscribers);
  }
  for (const auto& subscriber : subscribers) (void)subscriber.send(*state);
}

Task<void> settle_finished(ReadOutcome::Finished finished, ReadingJob& job, std::optional<kept::CopyKey>& key) {
  SessionShared& shared = *job.shared;
  ReadingFacts facts;
  facts.facts = job.connected.phone;
  facts.udid = job.connected.udid;
  // Recorded only when this computer was not trusted before the reading; otherwise the field stays
  // empty.
  if (!job.connected.trusted_before) facts.trust_host_id = job.connected.pairing.host_id;
  // A negative duration is raised to 0 first, since converting a negative double to an unsigned
  // integer is undefined.
  facts.reading_seconds = static_cast<std::uint64_t>(std::max(0.0, finished.duration.count()));
  facts.read_at = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  facts.contacts = job.options.contacts;
  // The key moves into the copy, which owns it from here; the reset below leaves the caller's
  // optional empty instead of holding a moved-from key.
  ReadCopy copy{std::move(facts), std::move(finished.index), std::move(*key), std::nullopt};
  key.reset();

  // When even this cannot be told, the copy is discarded before the slot goes Idle and the page
  // hears "unknown".
  auto encrypted = kept::backup_is_encrypted(copy.index);
  if (!encrypted) {
    co_await discard_read_copy(std::move(copy));
    finish_reading(shared, job.id, unknown_error());
    co_return;
  }
  // An encrypted copy without a password is parked in the slot as Read, to be opened later, and
  // the page is asked for the password.
  if (*encrypted && !job.password) {
    bool stored = false;
    {
      auto slot = shared.reading.lock();
      // The id is checked under the same lock that stores the copy, so a newer reading's state is
      // not overwritten.
      if (slot->reading_id == job.id) {
        slot->state = CopyState{CopyState::Read{std::move(copy)}};
        stored = true;
      }
    }
    // The copy was moved only if it was stored, so here it is still whole and must be discarded;
    // no message goes out, as the reading is no longer current.
    if (!stored) {
      co_await discard_read_copy(std::move(copy));
      co_return;
    }
    // Sent with send_progress, not finish_reading, which would set the slot to Idle and drop the
    // copy just stored.
    send_progress(shared, job.id, final_message(ReadPhase::Error, "password-needed"));
    co_return;
  }
  std::optional<core::SecureString> password;
  // The password is handed over only for an encrypted copy; one given for an unencrypted copy
  // stays in the job and is not used.
  if (*encrypted) password = std::exchange(job.password, std::nullopt);
  (void)co_await open_read_copy(std::move(copy), job.shared, job.id, std::move(password), true);
}

Task<void> settle_reading(Outcome outcome, ReadingJob& job, std::optional<kept::CopyKey>& key,
                          std::optional<device::ProgressSender>& events, core::async::TaskHandle<void>& forwarder,
                          std::uint64_t serial_at_start) {
  // Dropping the sender closes the channel, which lets the forwarder drain the remaining events
  // and end. Without it the join would wait on a forwarder still waiting for events; without the
  // join the final message could overtake progress.
  events.reset();
  (void)co_await forwarder.join();
  SessionShared& shared = *job.shared;
  // A stop sends nothing: the slot only goes back to Idle.
  if (std::holds_alternative<Outcome::Stopped>(outcome.value)) {
    finish_reading(shared, job.id, std::nullopt);
  } else if (std::holds_alternative<Outcome::CableOut>(outcome.value)) {
    // The final message goes first and the device state after it, so the page has left the reading
    // when the connected state arrives.
    finish_reading(shared, job.id, final_message(ReadPhase::CableOut));
    publish_again(shared, serial_at_start);
  } else if (std::holds_alternative<Outcome::DiskFull>(outcome.value)) {
    finish_reading(shared, job.id, final_message(ReadPhase::Error, "disk-full"));
  } else if (const auto* refused = std::get_if<Outcome::DeviceRefused>(&outcome.value)) {
    finish_reading(shared, job.id, final_message(ReadPhase::Error, "device", device_text(refused->description, refused->code)));
  } else if (auto* finished = std::get_if<Outcome::Finished>(&outcome.value)) {
    // The one branch that does not end the reading here: the copy may stay in the slot or go on to
    // be opened.
    co_await settle_finished(std::move(*finished), job, key);
  } else {
    finish_reading(shared, job.id, unknown_error());
  }
}

Task<void> run_reading(ReadingJob& job, TaskState& state) {
  // Drawn before the forwarder and the folder exist, so a failure here needs no clean-up beyond
  // the final message.
  auto drawn = kept::CopyKey::random();
  if (!drawn) {
    finish_reading(*job.shared, job.id, unknown_error());
    co_return;
  }
  std::optional<kept::CopyKey> key(std::move(*drawn));
  auto [sender, receiver] = core::async::unbounded_channel<device::ProgressEvent>();
  // Held in an optional so that resetting it can close the channel while this frame lives on.
  std::optional<device::ProgressSender> events(std::move(sender));
  auto forwarder = core::async::spawn(
      job.shared->runtime, forward_progress(std::move(receiver), first_estimate(job.connected.phone.used_bytes), job.shared, job.id));
  // Taken before the backup starts; publish_again compares against it to see whether the device
  // state changed during the reading.
  std::uint64_t serial_at_start = job.shared->watch.lock()->change_serial;

  std::optional<Outcome> outcome;
  // A coroutine cannot co_await inside a catch handler, so the exception is kept here and the
  // forwarder is joined after the block.
  std::exception_ptr failure;
  try {
    outcome = co_await run_backup(job.options, job.connected, *job.shared, *key, *events, *job.stop, state);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The forwarder's messages go first, then the exception's final one.
    events.reset();
    (void)co_await forwarder.join();
    // Goes on to reading_task, which sends "unknown" and removes the folder.
    std::rethrow_exception(failure);
  }
  if (!std::holds_alternative<Outcome::Finished>(outcome->value)) state.run_folder.reset();  // removed, or never made
  // For a finished copy the folder stays recorded until this returns, so an exception while
  // settling still leads to the clean-up.
  co_await settle_reading(std::move(*outcome), job, key, events, forwarder, serial_at_start);
  state.run_folder.reset();  // the copy is settled: discarded, or in the slot
}

TARNIK_ASIO_FRAMES_END

// A run folder no reading owns any more, unless it is kept: removed on this thread.
void remove_unless_kept(const std::filesystem::path& folder) {
  // Any lock state other than Absent leaves the folder in place, so a copy that was kept survives
  // a late exception.
  if (!kept::read_lock(folder).is<kept::LockState::Absent>()) return;
  (void)core::platform::remove_tree(folder);
}

// Unicode white space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code points of `text` with their byte offsets; a byte that starts no whole sequence stands
// for itself.
std::vector<std::pair<std::size_t, char32_t>> code_points_of(std::string_view text) {
  std::vector<std::pair<std::size_t, char32_t>> points;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto lead = static_cast<unsigned char>(text[offset]);
    // The lead byte gives the length; a stray continuation byte, 0x80 to 0xBF, counts as one.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps the reads below
    // in range.
    if (offset + length > text.size()) length = 1;
    char32_t point = lead;
    if (length > 1) {
      // The shift leaves the lead byte's payload bits: for three bytes 0x7F >> 3 is 0x0F, so E3 80
      // 80 becomes 0x3000.
      point = lead & (0x7F >> length);
      for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (static_cast<unsigned char>(text[offset + i]) & 0x3F);
    }
    points.emplace_back(offset, point);
    offset += length;
  }
  return points;
}

std::string_view trim_space(std::string_view text) {
  const auto points = code_points_of(text);
  // A half-open range of code points, not bytes, narrowed from both ends.
  std::size_t first = 0, last = points.size();
  while (first < last && is_space(points[first].second)) ++first;
  while (last > first && is_space(points[last - 1].second)) --last;
  if (first == last) return {};
  const std::size_t begin = points[first].first;
  // The end is the offset of the first point dropped, so a last character of several bytes is kept
  // whole. With U+00A0 before and U+2003 after "Device locked", begin is 2 and end 15.
  const std::size_t end = last < points.size() ? points[last].first : text.size();
  return text.substr(begin, end - begin);
}

// Nothing but full stops and white space.
bool only_stops_and_space(std::string_view text) {
  // An empty text passes too, which is how device_text treats an empty description.
  for (const auto& [offset, point] : code_points_of(text))
    if (point != '.' && !is_space(point)) return false;
  return true;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z and nothing else; other bytes must match exactly, whatever the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Expected<std::filesystem::path, SessionError> make_run_folder(const std::filesystem::path& work_area, const DrawName& draw,
                                                              core::platform::FileSystem& files) {
  for (int attempt = 0; attempt < kRunFolderTries; ++attempt) {
    // Each try draws afresh; a failed draw ends the call at once and is not counted as a clash.
    auto value = draw();
    if (!value) return unexpected(std::move(value).error());
    // "run-", 16 digits and the terminator take 21 of the 24 bytes; the zero padding gives all
    // names one length.
    char name[24];
    std::snprintf(name, sizeof name, "run-%016llx", static_cast<unsigned long long>(*value));
    std::filesystem::path folder = work_area / name;
    // Creating the folder is itself the test for a free name, so nothing can take the name between
    // a check and the creation.
    auto made = files.make_folder(folder, 0777);
    if (made) return folder;
    if (device::classify_write_failure(core::IoError::system(made.error())).kind == device::KeepFailure::Kind::DiskFull)
      return unexpected(SessionError::no_space());
    // A name that exists is the one failure that leads to another try; a missing parent, for
    // example, is returned straight away.
    if (made.error() != std::errc::file_exists) return unexpected(SessionError::other(made.error().message()));
  }
  return unexpected(SessionError::other("every run folder name tried exists"));
}

std::string device_text(std::string_view description, std::uint64_t code) {
  // White space, then trailing stops, then white space again: the stops can hide spaces before
  // them, as in "Failed ." which becomes "Failed".
  std::string_view text = trim_space(description);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  text = trim_space(text);
  // A description of nothing but full stops and white space says nothing either, whatever of it the
  // trimming left.
  if (only_stops_and_space(text) || equals_ascii_nocase(text, "no description")) return "The iPhone stopped the backup.";
  // The sentence adds its own full stop after the code, which is why the description's is taken
  // off.
  return "The iPhone stopped the backup. Apple's description: \u201C" + std::string(text) + " (error " +
         std::to_string(code) + ").\u201D";
}

TARNIK_ASIO_FRAMES_BEGIN
Task<void> reading_task(ReadingJob job) {
  // Copied out first, since run_reading works on the job by reference and the clean-up below must
  // not depend on what is left in it.
  auto shared = job.shared;
  const std::uint64_t id = job.id;
  TaskState state;
  // A flag, so that the clean-up runs after the handler has ended and the exception is gone.
  bool threw = false;
  try {
    co_await run_reading(job, state);
  } catch (...) {
    threw = true;
  }
  if (!threw) co_return;
  // Whatever escaped: the reading ends with "unknown" while it is current, and its folder goes.
  finish_reading(*shared, id, unknown_error());
  // After the message, and only for a folder still recorded: a settled or removed one was cleared
  // by run_reading.
  if (state.run_folder) remove_unless_kept(*state.run_folder);
}
TARNIK_ASIO_FRAMES_END

}  // namespace tarnik::session
