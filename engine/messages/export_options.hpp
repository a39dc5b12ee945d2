// What the Session hands to an export: the chats of the conversation and the choices and facts
// that shape the files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/messages/chats.hpp"

namespace tarnik::messages {

struct ExportSelection {
  std::vector<std::int64_t> chat_rowids;
};

struct ExportOptions {
  std::string time_zone;              // an IANA zone name
  std::optional<UtcTime> from;        // inclusive; none: no lower bound
  std::optional<UtcTime> to;          // inclusive; none: no upper bound
  bool include_recently_deleted = true;
  std::string your_name;
  std::optional<std::string> their_name;
  std::string tool;
  std::string model;
  std::string ios_version;
  std::optional<UtcTime> backup_time;
  std::optional<UtcTime> read_finished;
  // Once it is set, the export ends at its next look, writes nothing further and fails with
  // MessagesError::stopped(); it looks between messages while loading and laying out, between pages
  // while drawing, while the PDF file is serialised and before each file is written.
  std::shared_ptr<const std::atomic<bool>> stop;
};

inline bool export_stopped(const ExportOptions& options) {
  return options.stop && options.stop->load(std::memory_order_relaxed);
}

}  // namespace tarnik::messages
