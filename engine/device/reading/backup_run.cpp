// The steps of the backup run up to the end of the backup request, and the reading's reports.
#include "engine/device/reading/backup_run.hpp"

#include <utility>

#include "engine/core/async/race.hpp"
#include "engine/core/async/read_ahead.hpp"
#include "engine/core/async/time.hpp"

namespace tarnik::device {

namespace {

using core::IoError;
using link::LinkError;

}  // namespace

// Carries one reading from finding the phone to its final status, as separate steps that the
// caller runs in order. The service start, the version exchange and the backup request are each
// raced against a stop signal, and an outcome without a result means that another arm won. Link
// errors come back as values, which judge_link_failure sorts into a lost cable or a failed
// service. The TapState made by open_reading_link is handed to the keep delegate and read again
// for the reports.
kept::ReadingEnd reading_end_of(FinishKind kind) {
  switch (kind) {
    case FinishKind::complete: return kept::ReadingEnd::Complete;
    case FinishKind::early_stop: return kept::ReadingEnd::EarlyStop;
    case FinishKind::after_205: return kept::ReadingEnd::After205;
  }
  // Reached only by a value outside the enumerators, which a cast could make.
  return kept::ReadingEnd::Complete;
}

Task<std::optional<ListedDevice>> find_listed_device(const DeviceFacts& facts, core::async::Duration limit) {
  const std::string udid = facts.udid;
  auto listing = co_await core::async::with_time_limit(limit, facts.backend->list_devices());
  // The outer value is empty when the limit passes, the inner one when the listing failed; both
  // count as not found.
  if (!listing || !*listing) co_return std::nullopt;
  for (const ListedDevice& device : **listing)
    if (device.udid == udid) co_return device;
  co_return std::nullopt;
}

Task<ListedDevice> reading_device(const DeviceFacts& facts) {
  auto listed = co_await find_listed_device(facts);
  co_return listed ? std::move(*listed) : facts.device;
}

Task<ServiceStart> start_reading_service(const DeviceFacts& facts, ListedDevice device, StopSignal& stop) {
  StopArm stop_arm(stop);
  std::vector<core::async::RaceSignal*> arms{&stop_arm};
  auto start = facts.backend->start_backup_service(std::move(device), facts.pairing);
  auto outcome = co_await core::async::race(std::move(arms), std::move(start));
  // No result means the stop signal won, as it is the only other arm. A result may still hold the
  // start's error instead of a service link.
  if (!outcome.result) co_return Stopped{};
  if (!*outcome.result) co_return std::move(outcome.result->error());
  co_return std::move(**outcome.result);
}

// Socket errors are judged by their kind, and the switch returns for them; the other error types
// count by their type alone.
bool is_cable_out(const LinkError& error) {
  if (const auto* socket = error.get<LinkError::Socket>()) {
    switch (socket->error.kind()) {
      case IoError::Kind::ConnectionReset:
      case IoError::Kind::ConnectionAborted:
      case IoError::Kind::NotConnected:
      case IoError::Kind::AddrInUse:
      case IoError::Kind::AddrNotAvailable:
      case IoError::Kind::NetworkDown:
      case IoError::Kind::BrokenPipe:
      case IoError::Kind::UnexpectedEof:
        return true;
      default:
        return false;
    }
  }
  return error.is<LinkError::Tls>() || error.is<LinkError::NoEstablishedConnection>() ||
         error.is<LinkError::Usbmuxd>();
}

// The hook is asked only about errors that is_cable_out accepts; for the others its answer would
// not change the outcome.
Task<LinkFailure> judge_link_failure(const LinkError& error, const StillListedHook& still_listed, std::string udid) {
  if (!is_cable_out(error)) co_return ServiceFailed{"The iPhone's backup service did not start: " + error.text()};
  StillListed listed = co_await still_listed(std::move(udid));
  co_return CableOut{listed};
}

link::DeviceConnection new_device_connection(std::unique_ptr<core::async::ByteStream> stream) {
  return link::DeviceConnection(kDeviceLabel, std::move(stream));
}

void set_connection_udid(link::DeviceConnection& connection, std::string_view udid) {
  connection.set_udid(std::string(udid));
}

ReadingLink open_reading_link(std::unique_ptr<core::async::ByteStream> service_stream, std::string_view udid) {
  const auto start = std::chrono::steady_clock::now();
  auto [stream, tap] = new_tap_stream(core::async::read_ahead(std::move(service_stream)));
  link::DeviceConnection connection = new_device_connection(std::move(stream));
  set_connection_udid(connection, udid);
  return ReadingLink{std::move(tap), link::MobileBackup2Client{std::move(connection), std::nullopt}, start};
}

Task<ExchangeEnd> exchange_versions(link::MobileBackup2Client& client, StopSignal& stop) {
  StopArm stop_arm(stop);
  std::vector<core::async::RaceSignal*> arms{&stop_arm};
  auto outcome = co_await core::async::race(std::move(arms), link::version_exchange(client));
  if (!outcome.result) co_return Stopped{};
  if (!*outcome.result) co_return std::move(outcome.result->error());
  co_return std::monostate{};
}

Expected<std::unique_ptr<KeepDelegate>, core::IoError> new_reading_delegate(
    const std::filesystem::path& run_folder, std::string_view udid, const kept::CopyKey& copy_key,
    const ReadingOptions& options, const EnvHooks& hooks, std::shared_ptr<TapState> tap, ProgressSender progress) {
  KeepDelegateOptions delegate_options;
  delegate_options.report_interval = hooks.report_interval;
  delegate_options.expected_duration = options.expected_duration;
  // A keep-list that cannot be built ends the function here with its error, before a delegate
  // exists.
  delegate_options.keep_list = TRY(build_keep_list(options.contacts));
  delegate_options.free_space = hooks.free_space;
  delegate_options.create_file = hooks.create_file;
  delegate_options.space_margin = hooks.space_margin;
  delegate_options.space_check_step = hooks.space_check_step;
  // An unknown password state blocks the early stop too, and it is the default in ReadingOptions.
  delegate_options.early_stop_allowed = options.early_stop && options.has_backup_password == kNoBackupPassword;
  return new_keep_delegate(run_folder, udid, copy_key, std::move(delegate_options), std::move(tap),
                           std::move(progress));
}

Task<RequestEnd> request_backup_raced(link::MobileBackup2Client& client, std::filesystem::path run_folder,
                                      KeepDelegate& delegate, StopSignal& stop) {
  StopArm stop_arm(stop);
  core::async::NotificationSignal failure(delegate.failure_signal());
  core::async::NotificationSignal early_stop(delegate.early_stop_signal());
  // The order has to match RequestEnd::Arm, because the winner's index is cast to it: stop 0,
  // failure 1, early stop 2, and the request, which comes after the arms of this list, 3. An arm
  // added in one place needs its counterpart in the other.
  std::vector<core::async::RaceSignal*> arms{&stop_arm, &failure, &early_stop};
  auto request = link::request_backup(client, std::move(run_folder), std::nullopt, std::nullopt, delegate);
  auto outcome = co_await core::async::race(std::move(arms), std::move(request));
  co_return RequestEnd{static_cast<RequestEnd::Arm>(outcome.arm), std::move(outcome.result)};
}

std::optional<std::int64_t> status_error_code(const core::plist::Dictionary& status) {
  const core::plist::Value* code = status.find("ErrorCode");
  if (!code) return std::nullopt;
  // Tried first so that negative codes come through; the unsigned form then serves values above
  // 2^63 - 1, so 2^64 - 1 comes out as -1.
  if (auto value = code->signed_integer()) return *value;
  if (auto value = code->unsigned_integer()) return static_cast<std::int64_t>(*value);
  return std::nullopt;
}

// The code alone decides. Without a usable ErrorCode it falls back to 0 and the reading counts as
// complete, even when the status has a description, which is then dropped. A 205 without a
// description gives after_205 with "no description".
std::variant<StatusFinish, StatusRefusal> finish_of_status(const core::plist::Dictionary& status) {
  const core::plist::Value* given = status.find("ErrorDescription");
  std::string description = given && given->string() ? *given->string() : "no description";
  const std::int64_t code = status_error_code(status).value_or(0);
  if (code == 0) return StatusFinish{FinishKind::complete, std::nullopt};
  if (code == 205) return StatusFinish{FinishKind::after_205, std::move(description)};
  return StatusRefusal{code, std::move(description)};
}

ReadingReport new_progress_state(TapState& tap, std::chrono::steady_clock::time_point reading_start) {
  ReadingReport report;
  report.tap = read_tap_summary(tap);
  report.elapsed = std::chrono::steady_clock::now() - reading_start;
  return report;
}

// Starts from new_progress_state, so the tap's figures and elapsed are taken at the time of this
// call, while the rest is what the summary holds.
ReadingReport take_progress_snapshot(const ReadingSummary& summary, TapState& tap,
                                     std::chrono::steady_clock::time_point reading_start) {
  ReadingReport report = new_progress_state(tap, reading_start);
  report.arrived = summary.arrived;
  report.failed = summary.failed;
  report.counters = summary.counters;
  report.received = summary.received;
  report.kept = summary.kept;
  report.files_finished = summary.files_finished;
  report.transfer_started = summary.transfer_started;
  return report;
}

}  // namespace tarnik::device
