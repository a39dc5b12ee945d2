// Builds a phone's messages database (sms.db) for tests, with real SQLite, in one of three layouts.
//
// Every typed helper inserts one row and returns its ROWID. A field left unset is NULL in the row
// (the schema declares no defaults); a field whose column the layout lacks is left out, so one
// fixture can be written into every layout. Values of the wrong storage class, rows in odd tables
// or columns changed after the fact go through insert(), update() and exec() of FixtureDatabase.
//
//   MessagesDbBuilder db;
//   auto ann = db.add_handle({.id = "+447700900123", .service = "SMS"});
//   auto chat = db.add_chat({.guid = "SMS;-;+447700900123", .chat_identifier = "+447700900123",
//                            .members = {ann}});
//   db.add_message({.guid = "M1", .in_chat = chat, .text = "Hi", .handle_id = ann,
//                   .date = apple_date(sys_days{2024y / 1 / 3})});
//   auto image = db.bytes();
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixture_database.hpp"

namespace tarnik::test_support {

enum class MessagesLayout {
  Full,               // every table and optional column the reader knows
  NoRecentlyDeleted,  // Full without chat_recoverable_message_join (phones before the Recently Deleted folder)
  RequiredOnly,       // message, chat, handle and their two joins, with only the columns a reader requires
};

// Dates as the phone stores them: nanoseconds since 2001-01-01 00:00:00 UTC. (Older rows hold
// seconds; store those as plain numbers.)
constexpr std::int64_t apple_date(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  return (time - sys_time<nanoseconds>(sys_days{year{2001} / January / 1})).count();
}

// chat.style of a group chat.
inline constexpr std::int64_t kGroupChatStyle = 43;

// message.associated_message_type: 1000 places a sticker on a message; 2000 to 2007 are reactions
// (love, like, dislike, laugh, emphasis, question, emoji, sticker); adding 1000 to a reaction's type
// removes it again. associated_message_guid names the target as "p:{part}/{guid}", "bp:{guid}" or
// the bare guid.
inline constexpr std::int64_t kStickerPlaced = 1000;
inline constexpr std::int64_t kLoveReaction = 2000;
inline constexpr std::int64_t kLikeReaction = 2001;
inline constexpr std::int64_t kDislikeReaction = 2002;
inline constexpr std::int64_t kLaughReaction = 2003;
inline constexpr std::int64_t kEmphasisReaction = 2004;
inline constexpr std::int64_t kQuestionReaction = 2005;
inline constexpr std::int64_t kEmojiReaction = 2006;
inline constexpr std::int64_t kStickerReaction = 2007;
inline constexpr std::int64_t kReactionRemoval = 1000;

// message.item_type of group events, with their group_action_type values. Members: 0 someone was
// added, 1 removed (other_handle names them). Name: group_title holds the new name (or none).
// Group: 0 someone left, 1 the group photo changed.
inline constexpr std::int64_t kMembersEvent = 1;
inline constexpr std::int64_t kNameEvent = 2;
inline constexpr std::int64_t kGroupEvent = 3;

struct HandleRow {
  std::optional<std::int64_t> rowid;
  std::optional<std::string> id;       // phone number, e-mail address, short code or sender name
  std::optional<std::string> service;  // "iMessage", "SMS", ...
};

struct ChatRow {
  std::optional<std::int64_t> rowid;
  std::optional<std::string> guid;
  std::optional<std::string> chat_identifier;
  std::optional<std::string> service_name;
  std::optional<std::string> display_name;
  std::optional<std::int64_t> style;
  std::vector<std::int64_t> members;  // handle ROWIDs, joined in chat_handle_join in this order
};

// The fields after in_chat follow the columns of the message table.
struct MessageRow {
  std::optional<std::int64_t> rowid;
  std::optional<std::string> guid;
  // Also joins the message to this chat in chat_message_join, with message_date = date.
  std::optional<std::int64_t> in_chat;
  std::optional<std::string> text;
  std::optional<Bytes> attributed_body;  // column attributedBody, a typedstream archive
  std::optional<std::int64_t> handle_id;
  std::optional<std::int64_t> is_from_me;
  std::optional<std::int64_t> date;
  std::optional<std::int64_t> date_read;
  std::optional<std::int64_t> date_delivered;
  std::optional<std::int64_t> date_edited;
  std::optional<std::int64_t> date_retracted;
  std::optional<std::int64_t> date_played;
  std::optional<std::string> service;
  std::optional<std::int64_t> error;
  std::optional<std::int64_t> is_delivered;
  std::optional<std::int64_t> is_read;
  std::optional<std::int64_t> is_sent;
  std::optional<std::int64_t> is_audio_message;
  std::optional<std::int64_t> is_played;
  std::optional<std::int64_t> item_type;
  std::optional<std::int64_t> group_action_type;
  std::optional<std::string> group_title;
  std::optional<std::int64_t> other_handle;
  std::optional<std::string> associated_message_guid;
  std::optional<std::int64_t> associated_message_type;
  std::optional<std::string> associated_message_emoji;
  std::optional<std::string> thread_originator_guid;
  std::optional<std::string> thread_originator_part;
  std::optional<Bytes> message_summary_info;  // a property list: "ec" earlier versions, "rp" unsent parts
  std::optional<std::string> subject;
  std::optional<std::string> expressive_send_style_id;
  std::optional<std::string> balloon_bundle_id;
};

struct ChatMessageJoin {
  std::int64_t chat_id = 0;
  std::int64_t message_id = 0;
  std::optional<std::int64_t> message_date;
};

struct AttachmentRow {
  std::optional<std::int64_t> rowid;
  std::optional<std::string> guid;
  // Also joins the attachment to this message in message_attachment_join.
  std::optional<std::int64_t> of_message;
  std::optional<std::string> filename;  // the phone's path, e.g. ~/Library/SMS/Attachments/ab/12/IMG_0001.HEIC
  std::optional<std::string> transfer_name;
  std::optional<std::string> mime_type;
  std::optional<std::string> uti;
  std::optional<std::int64_t> total_bytes;
  std::optional<std::int64_t> is_sticker;
  std::optional<std::int64_t> hide_attachment;
};

// A message in the chat's Recently Deleted folder (chat_recoverable_message_join).
struct RecentlyDeletedJoin {
  std::int64_t chat_id = 0;
  std::int64_t message_id = 0;
  std::optional<std::int64_t> delete_date;
};

// One kept part of a Recently Deleted message (recoverable_message_part). part_text is stored with
// the storage class given: a typedstream blob, plain text, or NULL, integer or real for odd rows.
struct RecoverablePartRow {
  std::int64_t chat_id = 0;
  std::int64_t message_id = 0;
  std::optional<std::int64_t> part_index;
  SqlValue part_text;
};

class MessagesDbBuilder : public FixtureDatabase {
 public:
  explicit MessagesDbBuilder(MessagesLayout layout = MessagesLayout::Full, const DatabaseOptions& options = {});

  MessagesLayout layout() const { return layout_; }

  std::int64_t add_handle(const HandleRow& row);
  std::int64_t add_chat(const ChatRow& row);
  std::int64_t join_chat_handle(std::int64_t chat_id, std::int64_t handle_id);
  std::int64_t add_message(const MessageRow& row);
  std::int64_t join_chat_message(const ChatMessageJoin& row);
  std::int64_t add_attachment(const AttachmentRow& row);
  std::int64_t join_message_attachment(std::int64_t message_id, std::int64_t attachment_id);
  std::int64_t join_recently_deleted(const RecentlyDeletedJoin& row);
  std::int64_t add_recoverable_part(const RecoverablePartRow& row);
  // One chat with +447700900123 (its handle and chat are row 1 each) holding `count` messages of four
  // kinds of text, a second apart and from each side in turn: a long conversation made fast.
  void add_ordinary_messages(long count);

 private:
  MessagesLayout layout_;
};

}  // namespace tarnik::test_support
