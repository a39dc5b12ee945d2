// A row of the loader's message query: the columns it selects, in order, and reading them by name.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/utf8.hpp"
#include "engine/messages/image.hpp"

namespace tarnik::messages {

// The message columns the loader selects, in this order, from result column 6 on.
enum MessageColumn {
  kText, kAttributedBody, kHandleId, kIsFromMe, kDate, kDateRead, kDateDelivered, kDateEdited, kDateRetracted,
  kDatePlayed, kService, kError, kIsDelivered, kIsRead, kIsSent, kIsAudioMessage, kIsPlayed, kItemType,
  kGroupActionType, kGroupTitle, kOtherHandle, kAssociatedMessageGuid, kAssociatedMessageType,
  kAssociatedMessageEmoji, kThreadOriginatorGuid, kThreadOriginatorPart, kMessageSummaryInfo, kSubject,
  kExpressiveSendStyleId, kBalloonBundleId, kColumnCount
};
constexpr const char* kColumnNames[kColumnCount] = {
    "text", "attributedBody", "handle_id", "is_from_me", "date", "date_read", "date_delivered", "date_edited",
    "date_retracted", "date_played", "service", "error", "is_delivered", "is_read", "is_sent", "is_audio_message",
    "is_played", "item_type", "group_action_type", "group_title", "other_handle", "associated_message_guid",
    "associated_message_type", "associated_message_emoji", "thread_originator_guid", "thread_originator_part",
    "message_summary_info", "subject", "expressive_send_style_id", "balloon_bundle_id",
};
constexpr int kFirstMessageColumn = 6;

// A message column read by name never fails: a value of another type reads as absent.
class MessageRow {
 public:
  explicit MessageRow(const Statement& row) : s_(row.handle()) {}
  std::optional<std::int64_t> integer(MessageColumn c) const {
    int i = kFirstMessageColumn + c;
    if (sqlite3_column_type(s_, i) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(s_, i);
  }
  std::optional<std::int64_t> positive(MessageColumn c) const {
    auto v = integer(c);
    return v && *v > 0 ? v : std::nullopt;
  }
  bool flag(MessageColumn c) const { return integer(c).value_or(0) != 0; }
  std::optional<std::string> text(MessageColumn c) const {
    int i = kFirstMessageColumn + c;
    if (sqlite3_column_type(s_, i) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    std::string value(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s_, i)));
    if (!core::is_valid_utf8(value)) return std::nullopt;
    return value;
  }
  std::optional<std::vector<std::uint8_t>> bytes(MessageColumn c) const {
    int i = kFirstMessageColumn + c;
    int type = sqlite3_column_type(s_, i);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) return std::nullopt;
    const auto* p = static_cast<const std::uint8_t*>(type == SQLITE_BLOB ? sqlite3_column_blob(s_, i)
                                                                         : static_cast<const void*>(sqlite3_column_text(s_, i)));
    int n = sqlite3_column_bytes(s_, i);
    return std::vector<std::uint8_t>(p, p + (p ? n : 0));
  }

 private:
  sqlite3_stmt* s_;
};


}  // namespace tarnik::messages
