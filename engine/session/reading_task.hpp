// The reading task: the copy key, the forwarder of progress, the backup run into a run folder, and
// the settling of what it ended with (the copy opened, or the run folder removed).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/platform/files.hpp"
#include "engine/core/secure.hpp"
#include "engine/device/reading/stop_signal.hpp"
#include "engine/device/watch/device_facts.hpp"
#include "engine/kept/kept_index.hpp"
#include "engine/session/reading.hpp"
#include "engine/session/session.hpp"

namespace tarnik::session {

// How the backup part of a reading ended.
struct ReadOutcome {
  struct Finished {
    kept::KeptIndex index;
    std::chrono::duration<double> duration{0.0};
  };
  struct Stopped {};
  struct CableOut {};
  struct DiskFull {};
  struct DeviceRefused {
    std::string description;
    std::uint64_t code = 0;
  };
  struct Failed {};
  std::variant<Finished, Stopped, CableOut, DiskFull, DeviceRefused, Failed> value;
};

// What the reading task owns.
struct ReadingJob {
  device::DeviceFacts connected;
  std::optional<core::SecureString> password;
  ReadOptions options;
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<device::StopSignal> stop;
  std::uint64_t id = 0;
};

// The whole reading: key, forwarder, backup, settling. A task that ends by an exception ends its
// reading with error "unknown" while its id is current, and leaves no run folder.
Task<void> reading_task(ReadingJob job);

// Makes "run-" + 16 lowercase hex digits inside `work_area` through `files`, skipping names that
// exist, at most 8 tries; `draw` gives the 8 random bytes of each name. A folder that cannot be made
// for lack of space or quota is no_space.
using DrawName = std::function<Expected<std::uint64_t, SessionError>()>;
Expected<std::filesystem::path, SessionError> make_run_folder(
    const std::filesystem::path& work_area, const DrawName& draw,
    core::platform::FileSystem& files = core::platform::system_file_system());

// The text of a DeviceRefused message.
std::string device_text(std::string_view description, std::uint64_t code);

}  // namespace tarnik::session
