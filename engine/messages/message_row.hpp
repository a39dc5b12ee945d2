// A row of the loader's message query: the columns it selects, in order, and reading them by name.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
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

// The message columns of a batch of rows, copied out of the statement so that the messages can be
// made from them on other threads while the statement moves on.
class RowBatch {
 public:
  // Copies the message columns of the statement's current row; answers the row's index in the batch.
  std::size_t add(const Statement& statement) {
    sqlite3_stmt* s = statement.handle();
    for (int c = 0; c < kColumnCount; ++c) {
      const int i = kFirstMessageColumn + c;
      Value value;
      value.type = static_cast<std::uint8_t>(sqlite3_column_type(s, i));
      if (value.type == SQLITE_INTEGER) {
        value.integer = sqlite3_column_int64(s, i);
      } else if (value.type == SQLITE_TEXT || value.type == SQLITE_BLOB) {
        const auto* p = static_cast<const std::uint8_t*>(value.type == SQLITE_BLOB
                                                             ? sqlite3_column_blob(s, i)
                                                             : static_cast<const void*>(sqlite3_column_text(s, i)));
        const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, i));
        value.integer = static_cast<std::int64_t>(bytes_.size());
        value.size = static_cast<std::uint32_t>(p ? n : 0);
        if (p) bytes_.insert(bytes_.end(), p, p + n);
      }
      values_.push_back(value);
    }
    return values_.size() / kColumnCount - 1;
  }
  std::size_t size() const { return values_.size() / kColumnCount; }
  std::size_t byte_count() const { return bytes_.size(); }

 private:
  friend class MessageRow;
  struct Value {
    std::int64_t integer = 0;  // an integer's value; for text and bytes, where they start in bytes_
    std::uint32_t size = 0;
    std::uint8_t type = SQLITE_NULL;
  };
  std::vector<Value> values_;
  std::vector<std::uint8_t> bytes_;
};

// A message column of a row of a batch, read by name, never fails: a value of another type reads as
// absent.
class MessageRow {
 public:
  MessageRow(const RowBatch& batch, std::size_t row)
      : values_(batch.values_.data() + row * kColumnCount), bytes_(batch.bytes_.data()) {}
  std::optional<std::int64_t> integer(MessageColumn c) const {
    if (values_[c].type != SQLITE_INTEGER) return std::nullopt;
    return values_[c].integer;
  }
  std::optional<std::int64_t> positive(MessageColumn c) const {
    auto v = integer(c);
    return v && *v > 0 ? v : std::nullopt;
  }
  bool flag(MessageColumn c) const { return integer(c).value_or(0) != 0; }
  std::optional<std::string> text(MessageColumn c) const {
    if (values_[c].type != SQLITE_TEXT) return std::nullopt;
    if (values_[c].size == 0) return std::string();
    std::string value(reinterpret_cast<const char*>(bytes_ + values_[c].integer), values_[c].size);
    if (!core::is_valid_utf8(value)) return std::nullopt;
    return value;
  }
  std::optional<std::span<const std::uint8_t>> bytes(MessageColumn c) const {
    const auto type = values_[c].type;
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) return std::nullopt;
    return std::span<const std::uint8_t>(bytes_ + values_[c].integer, values_[c].size);
  }

 private:
  const RowBatch::Value* values_;
  const std::uint8_t* bytes_;
};

}  // namespace tarnik::messages
