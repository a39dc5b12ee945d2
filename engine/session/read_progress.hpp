// ReadProgress: one message of a reading's progress channel, and the sink the page's channel is
// wrapped in. Fields a message does not set are 0, empty or absent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnik::session {

enum class ReadPhase : std::uint8_t { WaitPasscode, Reading, CheckingPassword, Done, CableOut, Error };

// The kept items of one kind that have arrived so far: key "index", "contacts" or "messages".
struct FoundItem {
  std::string key;
  std::string label;
  std::uint64_t bytes = 0;
  bool operator==(const FoundItem&) const = default;
};

struct ReadProgress {
  ReadPhase phase = ReadPhase::WaitPasscode;
  double percent = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t kept_bytes = 0;
  std::uint32_t eta_minutes = 0;
  std::vector<FoundItem> found;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> waiting_since;  // RFC 3339, whole seconds, "Z"
  bool operator==(const ReadProgress&) const = default;
};

// Where a reading's messages go: the start command wraps the page's channel in one. It never waits
// and ignores a send that fails.
using ProgressSink = std::shared_ptr<const std::function<void(ReadProgress)>>;

}  // namespace tarnik::session
