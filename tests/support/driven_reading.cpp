// The reading driven as the reading task drives it (see test_reading.hpp).
#include "tests/support/driven_reading.hpp"

namespace tarnik::device::test {

namespace {

RunEnd run_end_of(ReadOutcome outcome) {
  return std::visit([](auto&& ending) -> RunEnd { return std::move(ending); }, std::move(outcome));
}

[[gnu::noinline]] Task<RunEnd> removing(RunEnd end, std::filesystem::path run_folder) {
  (void)co_await remove_tree_with_retries(std::move(run_folder));
  co_return end;
}

[[gnu::noinline]] Task<RunEnd> link_failed(const link::LinkError& error, const StillListedHook& still_listed, std::string udid,
                                std::filesystem::path run_folder) {
  LinkFailure judged = co_await judge_link_failure(error, still_listed, std::move(udid));
  RunEnd end = RunFailed{};
  if (const auto* out = std::get_if<CableOut>(&judged)) end = RunCableOut{out->listed};
  else end = RunFailed{std::get<ServiceFailed>(judged).text};
  co_return co_await removing(std::move(end), std::move(run_folder));
}

// How the backup request's race ends the reading: an ending of its own (the run folder still to be
// removed), a finish with its kind, or a link failure to judge.
std::variant<RunEnd, StatusFinish, link::LinkError> decide(const RequestEnd& request, bool early_stop_seen,
                                                          const ReadingSummary& summary, const StopSignal& stop) {
  switch (request.arm) {
    case RequestEnd::Arm::Stopped: return RunEnd(RunStopped{*read_stop_reason(stop)});
    case RequestEnd::Arm::Failure: return RunEnd(RunKeepFailed{*summary.first_failure});
    case RequestEnd::Arm::EarlyStop: return StatusFinish{FinishKind::early_stop, std::nullopt};
    case RequestEnd::Arm::Request: break;
  }
  const auto& result = *request.result;
  if (!result) {
    if (early_stop_seen) return StatusFinish{FinishKind::early_stop, std::nullopt};
    if (summary.first_failure) return RunEnd(RunKeepFailed{*summary.first_failure});
    return result.error();
  }
  if (!*result) return RunEnd(RunFailed{"the phone left without a final status"});
  auto status = finish_of_status(**result);
  if (const auto* refusal = std::get_if<StatusRefusal>(&status))
    return RunEnd(RunRefused{refusal->code, refusal->description});
  return std::get<StatusFinish>(std::move(status));
}

}  // namespace

TARNIK_ASIO_FRAMES_BEGIN
Task<RunEnd> drive_reading(TestReading& reading) {
  StopSignal& stop = *reading.stop;
  const std::filesystem::path run_folder = reading.run_folder;
  std::filesystem::create_directories(run_folder);

  StillListedHook still_listed = new_still_listed_hook(reading.facts.backend);
  ListedDevice device = co_await reading_device(reading.facts);
  ServiceStart started = co_await start_reading_service(reading.facts, device, stop);
  if (std::holds_alternative<Stopped>(started))
    co_return co_await removing(RunStopped{*read_stop_reason(stop)}, run_folder);
  if (const auto* error = std::get_if<link::LinkError>(&started))
    co_return co_await link_failed(*error, still_listed, device.udid, run_folder);
  link::ServiceLink service = std::move(std::get<link::ServiceLink>(started));

  EnvHooks hooks = make_env_hooks(still_listed);
  if (reading.adjust_hooks) reading.adjust_hooks(hooks);
  ReadingLink reading_link = open_reading_link(std::move(service.stream), device.udid);
  ExchangeEnd exchanged = co_await exchange_versions(reading_link.client, stop);
  if (std::holds_alternative<Stopped>(exchanged))
    co_return co_await removing(RunStopped{*read_stop_reason(stop)}, run_folder);
  if (const auto* error = std::get_if<link::LinkError>(&exchanged))
    co_return co_await link_failed(*error, hooks.still_listed, device.udid, run_folder);

  { link::LockdownClient closing = std::move(service.lockdown_client); }
  std::optional<KeepAwake> awake(hooks.keep_awake());
  reading.progress.send(WaitPasscode{});

  auto delegate = new_reading_delegate(run_folder, device.udid, reading.key, reading.options, hooks, reading_link.tap,
                                       reading.progress);
  if (!delegate) co_return co_await removing(RunFailed{"the keep-list could not be made"}, run_folder);
  RequestEnd request = co_await request_backup_raced(reading_link.client, run_folder, **delegate, stop);
  { link::MobileBackup2Client closing = std::move(reading_link.client); }
  awake.reset();
  const bool early_stop_seen = (*delegate)->early_stop_seen();
  ReadingSummary summary = finish_delegate(std::move(*delegate));
  ReadingReport report = take_progress_snapshot(summary, *reading_link.tap, reading_link.start);

  auto decision = decide(request, early_stop_seen, summary, stop);
  if (const auto* finish = std::get_if<StatusFinish>(&decision)) {
    ReadOutcome outcome = co_await finish_backup_receive(std::move(report), finish->description, std::move(summary),
                                                         run_folder, reading.key, reading.options, finish->kind);
    co_return run_end_of(std::move(outcome));
  }
  if (const auto* error = std::get_if<link::LinkError>(&decision))
    co_return co_await link_failed(*error, hooks.still_listed, device.udid, run_folder);
  co_return co_await removing(std::get<RunEnd>(std::move(decision)), run_folder);
}
TARNIK_ASIO_FRAMES_END

Task<std::vector<ProgressEvent>> drain_events(ProgressReceiver& receiver) {
  // Received with receive(): GCC 12 takes the Snapshot inside the variant that try_receive moves
  // for uninitialised.
  std::vector<ProgressEvent> events;
  while (auto event = co_await receiver.receive()) events.push_back(std::move(*event));
  co_return events;
}

}  // namespace tarnik::device::test
