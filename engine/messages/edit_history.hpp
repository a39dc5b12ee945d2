// The edit history of a message: the small property list the phone keeps in the message's
// `message_summary_info` column when the message was edited or some of its parts were unsent.
//
// read_edit_history gives the retracted parts and, for each edited part, its earlier texts with
// their times. Only bytes that are not a property list, or a property list whose top level is not a
// dictionary, fail the call; inside the dictionary, keys and elements of unexpected types are
// skipped, numbers out of range are clamped or made absent, and an entry whose text cannot be read
// stays as an entry without text and is counted in `unreadable`. earlier_versions turns a history
// into the earlier texts shown with the message.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/messages/errors.hpp"

namespace tarnik::messages {

// One earlier state of one part of a message.
struct EditEntry {
  // An Apple date: seconds or nanoseconds since 2001-01-01 00:00:00 UTC, as message dates are.
  std::optional<std::int64_t> date;
  std::optional<std::string> text;  // absent when the entry's text could not be read
  bool operator==(const EditEntry&) const = default;
};

struct EditHistory {
  std::vector<std::int64_t> retracted_parts;  // the part numbers listed under "rp"
  // Part index to that part's entries, sorted stably by date, entries without a date first.
  std::map<std::int64_t, std::vector<EditEntry>> edits;
  std::uint64_t unreadable = 0;  // entries whose text could not be read
  bool operator==(const EditHistory&) const = default;
};

// One earlier text of a message.
struct EarlierVersion {
  std::optional<std::int64_t> date;  // present only when greater than 0
  std::string text;
  bool operator==(const EarlierVersion&) const = default;
};

// Reads the column's bytes (a blob or a text alike): a binary property list when they begin with
// "bplist00", an XML one otherwise. Fails with a MessagesError of kind EditHistoryUnreadable when
// the bytes are not a property list, or its top level is not a dictionary.
Expected<EditHistory, MessagesError> read_edit_history(std::span<const std::uint8_t> bytes);

// The earlier texts of a message, sorted stably by date, those without a date first. Entries without
// text are left out. When the history has exactly one edited part and that part's last entry is the
// message's current text (byte for byte), that entry is left out too.
std::vector<EarlierVersion> earlier_versions(const EditHistory& history,
                                             const std::optional<std::string>& message_text);

}  // namespace tarnik::messages
