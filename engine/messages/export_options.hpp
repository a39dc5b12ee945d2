// What the Session hands to an export: the chats of the conversation and the choices and facts
// that shape the files.
#pragma once

#include <cstdint>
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
};

}  // namespace tarnik::messages
