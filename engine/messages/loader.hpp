// Loading one conversation whole for export: its row, its chats, every message within the chosen
// dates with text, attachments, earlier versions, reactions, reply targets, group events, status
// and flags, which of a person's handles are included or left out, and the counts the manifest
// reports. Only reads the store; nothing in the result refers back into it.
#pragma once

#include <cstdint>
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

enum class TextSource { TextColumn, AttributedBody, RecentlyDeletedParts, None };
enum class MessageStatus { Sent, Delivered, Read, Failed, Received, Unread, Played };

struct ExportChat {
  std::int64_t chat_rowid = 0;
  std::string chat_guid;
  bool is_group = false;
  std::optional<std::string> group_name;
  bool operator==(const ExportChat&) const = default;
};

struct LoadedMessage {
  std::int64_t rowid = 0;
  std::string guid;
  std::int64_t chat_rowid = 0;
  std::optional<std::int64_t> date, date_read, date_delivered, date_edited, date_retracted, date_played;
  std::optional<std::int64_t> join_message_date;
  bool recently_deleted = false;
  std::optional<std::int64_t> delete_date;
  EntryKind kind = EntryKind::Message;
  std::optional<ReactionInfo> reaction;  // kind Reaction
  std::optional<GroupEvent> event;       // kind Event
  std::optional<Participant> participant;
  bool from_me = false;
  std::optional<std::string> service;
  std::optional<std::string> text;
  TextSource text_source = TextSource::None;
  std::optional<std::string> subject;
  std::vector<Attachment> attachments;
  std::optional<ReplyTarget> reply;
  std::vector<EarlierVersion> earlier_versions;
  std::vector<std::string> deleted_parts;
  std::uint32_t unreadable_parts = 0;
  bool edited = false, unsent = false, part_unsent = false, edit_history_unreadable = false;
  bool not_delivered = false, audio_message = false, invisible_ink = false, text_unreadable = false;
  MessageStatus status = MessageStatus::Sent;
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
