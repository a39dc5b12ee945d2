// A reading driven the way the reading task drives it, for tests and benchmarks: the backup run's
// steps in their order, each ending turned into one value, and the run folder removed on every
// ending but a finished one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/device/reading/finish_backup_receive.hpp"

namespace tarnik::device::test {

struct RunStopped {
  StopReason reason = StopReason::Stop;
};
struct RunCableOut {
  StillListed listed = StillListed::Unknown;
};
// The service did not start, the link failed, or the phone left without a final status.
struct RunFailed {
  std::string text;
};
struct RunKeepFailed {
  KeepFailure failure;
};
struct RunRefused {
  std::int64_t code = 0;
  std::string description;
};
using RunEnd = std::variant<ReadFinished, ReadFailed, ReadDeviceRefused, RunStopped, RunCableOut, RunFailed,
                            RunKeepFailed, RunRefused>;

inline const char* run_end_name(const RunEnd& end) {
  static constexpr const char* kNames[] = {"Finished", "Failed",        "DeviceRefused", "Stopped",
                                           "CableOut", "ServiceFailed", "KeepFailed",    "Refused"};
  return kNames[end.index()];
}

// Text of an ending for a failure message.
inline std::string describe(const RunEnd& end) {
  std::string text = run_end_name(end);
  if (const auto* failed = std::get_if<ReadFailed>(&end)) text += ": " + failed->text;
  if (const auto* failed = std::get_if<RunFailed>(&end)) text += ": " + failed->text;
  if (const auto* failed = std::get_if<RunKeepFailed>(&end)) text += ": " + failed->failure.text;
  if (const auto* refused = std::get_if<RunRefused>(&end)) text += ": " + std::to_string(refused->code);
  return text;
}

struct TestReading {
  DeviceFacts facts;
  std::filesystem::path run_folder;  // made by the reading
  kept::CopyKey key;
  ReadingOptions options;
  StopSignal* stop = nullptr;
  ProgressSender progress;
  std::function<void(EnvHooks&)> adjust_hooks;  // changes the reading's hooks (keep-awake, free space...)
};

// Runs the steps of the reading in their order; the run folder is made first.
Task<RunEnd> drive_reading(TestReading& reading);

// Every event sent, in order, once every sender is gone.
Task<std::vector<ProgressEvent>> drain_events(ProgressReceiver& receiver);

}  // namespace tarnik::device::test
