// Loading one conversation whole for export: its row, its chats, every message within the chosen
// dates with text, attachments, earlier versions, reactions, reply targets, group events, status
// and flags, which of a person's handles are included or left out, and the counts the manifest
// reports. Only reads the store; nothing in the result refers back into it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/messages/attachments.hpp"
#include "engine/messages/chats.hpp"
#include "engine/messages/conversations.hpp"
#include "engine/messages/edit_history.hpp"
#include "engine/messages/export_options.hpp"
#include "engine/messages/reactions.hpp"
#include "engine/messages/store.hpp"

namespace tarnik::messages {

enum class TextSource : std::uint8_t { TextColumn, AttributedBody, RecentlyDeletedParts, None };
enum class MessageStatus : std::uint8_t { Sent, Delivered, Read, Failed, Received, Unread, Played };

struct ExportChat {
  std::int64_t chat_rowid = 0;
  std::string chat_guid;
  bool is_group = false;
  std::optional<std::string> group_name;
  bool operator==(const ExportChat&) const = default;
};

// A date that is either absent or greater than 0 (a non-positive value reads as absent), held in 8
// bytes instead of an optional's 16; reads as a std::optional wherever one is wanted.
class PositiveDate {
 public:
  PositiveDate() = default;
  PositiveDate(std::nullopt_t) {}
  PositiveDate(std::int64_t value) : value_(value > 0 ? value : 0) {}
  PositiveDate(const std::optional<std::int64_t>& value) : value_(value && *value > 0 ? *value : 0) {}
  bool has_value() const { return value_ > 0; }
  explicit operator bool() const { return has_value(); }
  std::int64_t operator*() const { return value_; }
  std::int64_t value_or(std::int64_t fallback) const { return has_value() ? value_ : fallback; }
  void reset() { value_ = 0; }
  operator std::optional<std::int64_t>() const { return has_value() ? std::optional<std::int64_t>(value_) : std::nullopt; }
  bool operator==(const PositiveDate&) const = default;

 private:
  std::int64_t value_ = 0;
};

// What few messages have, kept apart from the message and allocated only for one that has some of
// it, so that the many ordinary messages of a long conversation stay small.
struct MessageDetails {
  std::optional<std::int64_t> date_edited, date_retracted, date_played;
  std::optional<std::int64_t> delete_date;
  std::optional<ReactionInfo> reaction;  // kind Reaction
  std::optional<GroupEvent> event;       // kind Event
  std::optional<std::string> subject;
  std::optional<ReplyTarget> reply;
  std::vector<EarlierVersion> earlier_versions;
  std::vector<std::string> deleted_parts;
  bool operator==(const MessageDetails&) const = default;
};

// A message's details: read through `->` (a message without any reads as empty details), changed
// through `fill()`, which allocates them on first use. Copies are deep.
class MessageDetailsBox {
 public:
  MessageDetailsBox() = default;
  MessageDetailsBox(const MessageDetailsBox& other)
      : details_(other.details_ ? std::make_unique<MessageDetails>(*other.details_) : nullptr) {}
  MessageDetailsBox(MessageDetailsBox&&) noexcept = default;
  MessageDetailsBox& operator=(const MessageDetailsBox& other) {
    if (this != &other) details_ = other.details_ ? std::make_unique<MessageDetails>(*other.details_) : nullptr;
    return *this;
  }
  MessageDetailsBox& operator=(MessageDetailsBox&&) noexcept = default;

  const MessageDetails* operator->() const { return details_ ? details_.get() : &none(); }
  const MessageDetails& operator*() const { return *operator->(); }
  MessageDetails& fill() {
    if (!details_) details_ = std::make_unique<MessageDetails>();
    return *details_;
  }
  bool allocated() const { return details_ != nullptr; }

 private:
  static const MessageDetails& none() {
    static const MessageDetails empty;
    return empty;
  }
  std::unique_ptr<MessageDetails> details_;
};

// One loaded message. What every message has is held here, the rest in `details`; the sender and
// the service are shared by every message with the same.
struct LoadedMessage {
  std::int64_t rowid = 0;
  std::int64_t chat_rowid = 0;
  std::string guid;
  PositiveDate date, date_read, date_delivered;
  PositiveDate join_message_date;
  std::shared_ptr<const Participant> participant;
  std::shared_ptr<const std::string> service;  // shared by every message of one service
  std::optional<std::string> text;
  std::vector<Attachment> attachments;
  MessageDetailsBox details;
  std::uint32_t unreadable_parts = 0;
  EntryKind kind = EntryKind::Message;
  TextSource text_source = TextSource::None;
  MessageStatus status = MessageStatus::Sent;
  bool recently_deleted = false;
  bool from_me = false;
  bool edited = false, unsent = false, part_unsent = false, edit_history_unreadable = false;
  bool not_delivered = false, audio_message = false, invisible_ink = false, text_unreadable = false;
};

struct ExportCounts {
  std::uint64_t messages = 0, from_me = 0, from_them = 0, edited = 0, unsent = 0, reactions = 0, events = 0,
                attachments = 0, recently_deleted = 0, recently_deleted_left_out = 0, not_delivered = 0,
                text_unreadable = 0, without_time = 0;
  bool operator==(const ExportCounts&) const = default;
};

struct AttributedBodyCheck {
  std::uint64_t attributed_body_compared = 0, attributed_body_agreed = 0, attributed_body_disagreed = 0,
                attributed_body_unreadable = 0, edit_history_unreadable = 0, deleted_part_unreadable = 0;
  bool operator==(const AttributedBodyCheck&) const = default;
};

enum class MergeKind { SameContact, SameHandle, None };

struct HandleShare {
  Participant participant;
  std::vector<std::int64_t> chat_rowids;
  std::uint64_t message_count = 0;
};

struct HandleInclusion {
  std::vector<HandleShare> included;
  std::vector<HandleShare> left_out;
  MergeKind merge = MergeKind::None;
};

struct LoadedConversation {
  ConversationRow row;
  std::vector<ExportChat> chats;
  std::vector<LoadedMessage> messages;
  HandleInclusion inclusion;
  ExportCounts counts;
  AttributedBodyCheck check;
  std::optional<UtcTime> first_time;
  std::optional<UtcTime> last_time;
};

Expected<LoadedConversation, MessagesError> load_conversation(const Store& store, const ExportSelection& selection,
                                                              const ExportOptions& options);
std::optional<UtcTime> first_message_time(const std::vector<LoadedMessage>& messages);
std::optional<UtcTime> last_message_time(const std::vector<LoadedMessage>& messages);
// False for no text; else whether anything is left once U+FFFC and white space are taken off both ends.
bool has_visible_text(const std::optional<std::string>& text);

Expected<HandleInclusion, MessagesError> handle_inclusion(const Store& store, const ExportSelection& selection,
                                                          const std::vector<const Chat*>& chosen,
                                                          const std::vector<Chat>& all_chats, bool is_group,
                                                          const std::vector<LoadedMessage>& messages,
                                                          const ExportOptions& options);

}  // namespace tarnik::messages
