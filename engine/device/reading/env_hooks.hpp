// What a reading takes from its environment, gathered in EnvHooks so that each piece can be replaced:
// the free space of a folder, whether the phone is still on the cable, creating a file, and keeping
// the computer awake while the backup runs. Also the two checks the Session makes before a reading:
// the space and time estimate, and whether facts belong to the phone a UDID names.
//
// Free space and file creation are the platform's (core/platform/files.hpp). Keeping awake runs the
// platform's keep-awake program (core/platform/process.hpp) in a process group of its own; its
// inhibition lasts as long as that child, and the child ends by itself when this program ends. When
// it cannot be started the guard holds nothing, and where the system refuses to keep awake the child
// soon exits; either way the reading goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async/task.hpp"
#include "engine/core/async/time.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"
#include "engine/core/platform/files.hpp"
#include "engine/core/platform/process.hpp"
#include "engine/device/watch/device_backend.hpp"
#include "engine/device/watch/device_facts.hpp"

namespace tarnik::device {

// Whether a phone is still in usbmuxd's list.
enum class StillListed : std::uint8_t {
  Gone = 0,     // usbmuxd answered and the UDID is not in its list
  Listed = 1,   // the UDID is in the list
  Unknown = 2,  // usbmuxd did not answer in time, or the listing failed
};

inline constexpr core::async::Duration kStillListedLimit = std::chrono::seconds(5);

// The reading time, shortest and longest.
struct ReadingTimes {
  std::chrono::seconds low{0};
  std::chrono::seconds high{0};
  bool operator==(const ReadingTimes&) const = default;
};

struct SpaceEstimate {
  std::optional<std::uint32_t> minutes;  // none when the phone's used bytes are unknown
  std::optional<ReadingTimes> times;     // present exactly when minutes is
  std::uint64_t free_bytes = 0;          // free bytes where the reading's files go
  std::uint8_t has_backup_password = kBackupPasswordUnknown;  // the facts', unchanged
  bool operator==(const SpaceEstimate&) const = default;
};

// Owns the keep-awake child (or nothing, when it could not be started). Dropping it ends the child.
class KeepAwake {
 public:
  // How end() found the child.
  enum class Ending {
    NothingHeld,    // there was no child (or it was ended before)
    AlreadyExited,  // it had exited by itself: reaped, no signal sent
    Killed,         // its process group was sent SIGKILL, then it was reaped
  };

  KeepAwake() = default;
  explicit KeepAwake(core::platform::ProcessId child) : child_(child) {}
  KeepAwake(KeepAwake&& other) noexcept : child_(other.child_) { other.child_ = -1; }
  KeepAwake& operator=(KeepAwake&& other) noexcept;
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
  ~KeepAwake() { (void)end(); }

  bool holds_child() const { return child_ > 0; }
  core::platform::ProcessId child() const { return child_; }  // also its process group; -1 when none
  // Ends the child now: unless it is known to have exited, SIGKILL to its group (a failure is
  // ignored); then waits for it, so that it is reaped. Afterwards the guard holds nothing.
  Ending end();

 private:
  core::platform::ProcessId child_ = -1;
};

using FreeSpaceHook = std::function<Expected<std::uint64_t, core::IoError>(const std::filesystem::path&)>;
using StillListedHook = std::function<Task<StillListed>(std::string udid)>;
using CreateFileHook =
    std::function<Expected<core::platform::FileDescriptor, core::IoError>(const std::filesystem::path&)>;
using KeepAwakeHook = std::function<KeepAwake()>;

// The free space a reading leaves on the disk, and the kept bytes between two looks at it.
inline constexpr std::uint64_t kSpaceMargin = 536'870'912;    // 512 MiB
inline constexpr std::uint64_t kSpaceCheckStep = 16'777'216;  // 16 MiB

// Made once per reading; copies share nothing mutable.
struct EnvHooks {
  FreeSpaceHook free_space;
  StillListedHook still_listed;
  CreateFileHook create_file;
  KeepAwakeHook keep_awake;
  std::uint64_t space_margin = kSpaceMargin;
  std::uint64_t space_check_step = kSpaceCheckStep;
  std::chrono::milliseconds report_interval{500};  // least time between two unforced progress snapshots
};

// The estimate for a phone with these facts and `free_bytes` free: with U used bytes, the reading
// takes ⌈U / 33,000,000⌉ seconds (high), at least one minute; the short estimate is 86 % of U at
// 41 MB a second (low). Minutes beyond 4,294,967,295 are held there.
SpaceEstimate estimate_space_and_time(const PhoneFacts& facts, std::uint64_t free_bytes);
// The same with the free space of `path` measured; its failure is returned unchanged.
Expected<SpaceEstimate, core::IoError> measure_space_and_time(const PhoneFacts& facts,
                                                              const std::filesystem::path& path);

// True when the facts are of a phone not trusted before; otherwise only when `udid` is given, not
// empty, and the facts' UDID byte for byte.
bool same_iphone(const DeviceFacts& facts, std::optional<std::string_view> udid);

// The bytes free for an unprivileged user on the file system of `path`, or of its nearest existing
// ancestor. Fails with not-found "no folder on the way to that place exists, so its free space
// cannot be measured" when none exists (for a relative path, when not even its first component
// does: the current folder is not its ancestor), and with the system's error when the file system cannot be asked. A total beyond 2^64 - 1 is held
// there.
Expected<std::uint64_t, core::IoError> free_space(const std::filesystem::path& path);

// Opens `path` for writing, creating or truncating it, permission bits 0666 less the umask,
// close-on-exec; the system's error unchanged.
Expected<core::platform::FileDescriptor, core::IoError> create_file(const std::filesystem::path& path);

// Lists the phones (within `limit`) and answers whether `udid` is among them; never fails.
Task<StillListed> is_still_listed(SharedBackend backend, std::string udid, core::async::Duration limit = kStillListedLimit);
// is_still_listed bound to `backend`, which the hook keeps alive.
StillListedHook new_still_listed_hook(SharedBackend backend);

// Starts the keep-awake child; never fails.
KeepAwake keep_awake();
// Starts `argv` (argv[0] an absolute path) as the keep-awake child would be started: standard input,
// output and error on the null device, in a process group of its own. Holds nothing when it cannot
// be started.
KeepAwake start_keep_awake(const std::vector<std::string>& argv);

// `still_listed`, and free_space, create_file and keep_awake above, with the constants.
EnvHooks make_env_hooks(StillListedHook still_listed);

}  // namespace tarnik::device
