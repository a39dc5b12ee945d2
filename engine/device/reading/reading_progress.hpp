// What a reading tells the Session while it runs: the events of its progress channel, and the copy
// of each keep-list file's arrival that every snapshot carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/core/async/channel.hpp"
#include "engine/device/reading/keep_list.hpp"

namespace tarnik::device {

// One creation of a keep-list file, as the reading saw it.
struct Arrival {
  bool percent_known = false;          // the phone had reported a percent by then
  double percent = -1.0;               // that percent
  std::string path;                    // backup-relative path of the file
  std::chrono::duration<double> since_start{0.0};  // time since the reading started
  std::uint64_t received = 0;          // bytes received in the whole reading by then
  bool operator==(const Arrival&) const = default;
};

// The end code of a kept file that failed on this side (a write, a removal under it): told as a cut
// file is.
inline constexpr std::uint8_t kEndedHere = 2;

// How a keep-list file is doing, as a snapshot copies it.
struct ArrivedCopy {
  std::string key;
  std::string_view label;
  KeepKind kind = KeepKind::index;
  Arrival first;
  Arrival latest;
  std::uint32_t times = 0;                 // creations of the file
  std::uint64_t size = 0;                  // bytes received, once the file has finished; 0 before
  std::optional<std::uint8_t> end_code;    // how it ended (a TapEventKind, or kEndedHere)
  std::optional<std::uint8_t> event_code;  // the matched TapEvent's code
  bool complete = false;                   // the latest creation was sealed
  bool operator==(const ArrivedCopy&) const = default;
};

// Sent once the version exchange has succeeded, before the backup request: the phone may now ask
// for its passcode.
struct WaitPasscode {
  bool operator==(const WaitPasscode&) const = default;
};

// The messages database has first been created.
struct MessagesStarted {
  bool percent_known = false;
  double percent = -1.0;
  std::chrono::duration<double> since_start{0.0};
  bool operator==(const MessagesStarted&) const = default;
};

// Where the transfer stands.
struct Snapshot {
  std::vector<ArrivedCopy> arrived;       // in key order
  std::optional<std::uint32_t> minutes;  // estimated minutes left
  double percent = 0.0;                   // 0 to 100
  std::uint64_t received = 0;             // bytes the phone sent
  std::uint64_t kept = 0;                 // bytes written into kept files
  bool operator==(const Snapshot&) const = default;
};

using ProgressEvent = std::variant<WaitPasscode, Snapshot, MessagesStarted>;
using ProgressSender = core::async::Sender<ProgressEvent>;
using ProgressReceiver = core::async::Receiver<ProgressEvent>;

}  // namespace tarnik::device
