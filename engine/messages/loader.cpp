#include "engine/messages/loader.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <sqlite3.h>
#include <unicode/utf8.h>

#include "engine/core/utf8.hpp"
#include "engine/messages/image.hpp"
#include "engine/messages/phone.hpp"
#include "engine/messages/typedstream.hpp"
#include "engine/messages/zones.hpp"

namespace tarnik::messages {
namespace {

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

bool within(const std::optional<UtcTime>& time, const ExportOptions& options) {
  if (!time) return !options.from && !options.to;
  if (options.from && *time < *options.from) return false;
  if (options.to && *time > *options.to) return false;
  return true;
}

std::optional<UtcTime> time_of(const std::optional<std::int64_t>& date) {
  if (!date || *date <= 0) return std::nullopt;
  return apple_time_to_utc(*date);
}

std::string message_query(const Store& store, const std::string& ids) {
  std::string parts = fmt::format(
      "SELECT cmj.chat_id, cmj.message_id, 0 AS deleted, NULL AS delete_date, {} AS join_date FROM chat_message_join "
      "cmj WHERE cmj.chat_id IN ({})",
      has_column(store.chat_message_join_columns, "message_date") ? "cmj.message_date" : "NULL", ids);
  if (store.has_recently_deleted)
    parts += fmt::format(
        " UNION ALL SELECT crmj.chat_id, crmj.message_id, 1, {}, NULL FROM chat_recoverable_message_join crmj WHERE "
        "crmj.chat_id IN ({})",
        has_column(store.recoverable_join_columns, "delete_date") ? "crmj.delete_date" : "NULL", ids);
  std::string columns;
  for (const char* name : kColumnNames) {
    if (!columns.empty()) columns += ", ";
    columns += message_column(store, name);
  }
  return fmt::format(
      "SELECT m.ROWID, m.guid, j.chat_id, j.deleted, j.delete_date, j.join_date, {} FROM ({}) j JOIN message m ON "
      "m.ROWID = j.message_id ORDER BY m.date, m.ROWID, j.deleted",
      columns, parts);
}

MessageStatus status_of(const LoadedMessage& m, const MessageRow& row) {
  if (m.from_me) {
    if (row.flag(kError)) return MessageStatus::Failed;
    if (row.positive(kDateRead)) return MessageStatus::Read;
    if (row.flag(kIsDelivered) || row.positive(kDateDelivered)) return MessageStatus::Delivered;
    return MessageStatus::Sent;
  }
  if (m.audio_message && row.flag(kIsPlayed)) return MessageStatus::Played;
  if (row.flag(kIsRead)) return MessageStatus::Read;
  return MessageStatus::Unread;
}

// The unsent, edited, part-unsent and unreadable flags of one message.
void set_edit_flags(LoadedMessage& m, const std::vector<std::int64_t>& retracted_parts, bool unreadable) {
  const bool plain = m.kind == EntryKind::Message;
  const bool edited_date = m.date_edited.has_value(), retracted = m.date_retracted.has_value();
  const bool some_retracted = !retracted_parts.empty();
  const bool body = has_visible_text(m.text) || !m.attachments.empty();
  m.unsent = m.edited = m.part_unsent = m.text_unreadable = false;
  if (!plain) return;
  if (retracted || (!body && !unreadable && (some_retracted || edited_date))) {
    m.unsent = true;
    return;
  }
  m.part_unsent = some_retracted;
  m.edited = !m.earlier_versions.empty() || (edited_date && !some_retracted);
  m.text_unreadable = !m.text && unreadable && m.attachments.empty();
}

struct LoadState {
  const Store& store;
  const ExportOptions& options;
  std::unordered_map<std::int64_t, Participant> chat_participants;
  AttachmentMap attachments;
  DeletedPartMap deleted_parts;
  AttributedBodyCheck check;
};

LoadedMessage build_message(LoadState& state, const Statement& statement, std::int64_t rowid, std::int64_t chat_id,
                            bool recently_deleted, EntryKind kind) {
  const Store& store = state.store;
  MessageRow row(statement);
  LoadedMessage m;
  m.rowid = rowid;
  m.chat_rowid = chat_id;
  m.kind = kind;
  m.from_me = row.flag(kIsFromMe);
  m.audio_message = row.flag(kIsAudioMessage);

  if (auto handle = row.integer(kHandleId); handle && *handle > 0) m.participant = participant_for_handle_id(store, *handle);
  if (!m.participant) {
    if (auto p = state.chat_participants.find(chat_id); p != state.chat_participants.end()) m.participant = p->second;
  }

  // The text: the column, else the decoded attributed body.
  std::optional<std::string> column_text = row.text(kText);
  if (column_text && column_text->empty()) column_text.reset();
  std::optional<AttributedText> decoded;
  bool body_unreadable = false;
  if (auto body = row.bytes(kAttributedBody)) {
    if (auto result = decode_attributed_body(*body)) {
      decoded = std::move(*result);
      if (column_text) {
        ++state.check.attributed_body_compared;
        if (decoded->text == *column_text) ++state.check.attributed_body_agreed;
        else ++state.check.attributed_body_disagreed;
      }
    } else {
      ++state.check.attributed_body_unreadable;
      body_unreadable = true;
    }
  }
  if (column_text) {
    m.text = std::move(column_text);
    m.text_source = TextSource::TextColumn;
  } else if (decoded && !decoded->text.empty()) {
    m.text = decoded->text;
    m.text_source = TextSource::AttributedBody;
  }

  // Recently Deleted parts.
  bool only_unreadable_parts = false;
  if (auto parts = state.deleted_parts.find({chat_id, rowid}); parts != state.deleted_parts.end()) {
    std::vector<std::string> readable;
    for (const auto& part : parts->second)
      if (part) readable.push_back(*part);
    std::uint32_t unreadable = static_cast<std::uint32_t>(parts->second.size() - readable.size());
    state.check.deleted_part_unreadable += unreadable;
    if (!m.text && recently_deleted) {
      if (!readable.empty()) {
        std::string joined;
        for (const auto& part : readable) {
          if (!joined.empty()) joined += "\n";
          joined += part;
        }
        m.text = std::move(joined);
        m.text_source = TextSource::RecentlyDeletedParts;
        m.unreadable_parts = unreadable;
      } else {
        only_unreadable_parts = true;
      }
    } else {
      m.deleted_parts = std::move(readable);
      m.unreadable_parts = unreadable;
    }
  }

  if (auto list = state.attachments.find(rowid); list != state.attachments.end()) {
    m.attachments = list->second;
    if (decoded && decoded->runs_complete) m.attachments = in_placeholder_order(decoded->runs, std::move(m.attachments));
  }

  std::vector<std::int64_t> retracted_parts;
  if (auto summary = row.bytes(kMessageSummaryInfo)) {
    if (auto history = read_edit_history(*summary)) {
      m.edit_history_unreadable = history->unreadable > 0;
      state.check.edit_history_unreadable += history->unreadable;
      m.earlier_versions = earlier_versions(*history, m.text);
      retracted_parts = history->retracted_parts;
    } else {
      m.edit_history_unreadable = true;
      ++state.check.edit_history_unreadable;
    }
  }

  m.date = row.positive(kDate);
  m.date_read = row.positive(kDateRead);
  m.date_delivered = row.positive(kDateDelivered);
  m.date_edited = row.positive(kDateEdited);
  m.date_retracted = row.positive(kDateRetracted);
  m.date_played = row.positive(kDatePlayed);
  set_edit_flags(m, retracted_parts, body_unreadable || only_unreadable_parts);
  m.not_delivered = m.from_me && row.flag(kError);
  m.status = status_of(m, row);

  if (kind == EntryKind::Reaction) {
    m.reaction = parse_reaction(row.integer(kAssociatedMessageType).value_or(0),
                                row.text(kAssociatedMessageGuid).value_or(""), row.text(kAssociatedMessageEmoji));
  } else if (kind == EntryKind::Event) {
    std::optional<Participant> other;
    if (auto handle = row.integer(kOtherHandle); handle && *handle > 0) other = participant_for_handle_id(store, *handle);
    std::int64_t item_type = row.integer(kItemType).value_or(0);
    m.event = GroupEvent{describe_group_event(item_type, row.integer(kGroupActionType).value_or(0),
                                              row.text(kGroupTitle), other),
                         item_type};
  }
  m.invisible_ink = is_invisible_ink(row.text(kExpressiveSendStyleId));
  std::optional<std::string> thread = row.text(kThreadOriginatorGuid);
  if (thread && thread->empty()) thread.reset();
  m.reply = thread_originator_part(thread, row.text(kThreadOriginatorPart));

  m.service = row.text(kService);
  if (auto subject = row.text(kSubject); subject && !trim_space(*subject).empty()) m.subject = std::move(subject);
  return m;
}

ExportCounts count_messages(const std::vector<LoadedMessage>& messages, std::uint64_t left_out) {
  ExportCounts c;
  c.recently_deleted_left_out = left_out;
  for (const auto& m : messages) {
    if (m.kind == EntryKind::Reaction) ++c.reactions;
    if (m.kind == EntryKind::Event) ++c.events;
    if (m.kind != EntryKind::Message) continue;
    ++c.messages;
    ++(m.from_me ? c.from_me : c.from_them);
    c.edited += m.edited;
    c.unsent += m.unsent;
    c.recently_deleted += m.recently_deleted;
    c.not_delivered += m.not_delivered;
    c.text_unreadable += m.text_unreadable;
    c.attachments += m.attachments.size();
    c.without_time += !time_of(m.date).has_value();
  }
  return c;
}

}  // namespace

bool has_visible_text(const std::optional<std::string>& text) {
  if (!text) return false;
  // Attachment placeholders and white space together come off both ends.
  std::string_view t = *text;
  auto strippable = [](char32_t c) { return c == U'\uFFFC' || is_unicode_space(c); };
  std::int32_t start = 0, end = static_cast<std::int32_t>(t.size());
  while (start < end) {
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(t.data(), next, end, c);
    if (c < 0 || !strippable(static_cast<char32_t>(c))) break;
    start = next;
  }
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(t.data(), start, previous, c);
    if (c < 0 || !strippable(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return end > start;
}

std::optional<UtcTime> first_message_time(const std::vector<LoadedMessage>& messages) {
  std::optional<UtcTime> first;
  for (const auto& m : messages)
    if (m.kind == EntryKind::Message)
      if (auto t = time_of(m.date); t && (!first || *t < *first)) first = t;
  return first;
}

std::optional<UtcTime> last_message_time(const std::vector<LoadedMessage>& messages) {
  std::optional<UtcTime> last;
  for (const auto& m : messages)
    if (m.kind == EntryKind::Message)
      if (auto t = time_of(m.date); t && (!last || *t > *last)) last = t;
  return last;
}

Expected<LoadedConversation, MessagesError> load_conversation(const Store& store, const ExportSelection& selection,
                                                              const ExportOptions& options) {
  TRY_VOID(parse_time_zone(options.time_zone));
  auto chats = TRY(list_chats(store));
  auto chosen = TRY(resolve_export_chats(store, selection.chat_rowids, chats));
  LoadedConversation result;
  {
    auto index = TRY(index_chat_messages(store, selection.chat_rowids));
    result.row = build_conversation_row(store, chosen, index);
  }
  std::string ids;
  for (std::int64_t id : selection.chat_rowids) {
    if (!ids.empty()) ids += ",";
    ids += id_text(id);
  }

  LoadState state{store, options, {}, {}, {}, {}};
  for (const Chat* chat : chosen) {
    ExportChat export_chat{chat->rowid, chat->guid, is_group_chat(*chat), std::nullopt};
    if (export_chat.is_group) {
      std::string name = chat->display_name.value_or(build_conversation_row(store, {chat}, MessageIndex{}).title);
      if (!chat->display_name && name.starts_with("Group: ")) name.erase(0, 7);
      export_chat.group_name = std::move(name);
    } else {
      std::optional<Participant> participant;
      if (!chat->members.empty()) participant = participant_for_handle_id(store, chat->members.front());
      if (!participant && !chat->chat_identifier.empty())
        participant = participant_for_handle(store, chat->chat_identifier);
      if (participant) state.chat_participants.emplace(chat->rowid, std::move(*participant));
    }
    result.chats.push_back(std::move(export_chat));
  }
  state.attachments = TRY(read_attachment_map(store, ids));
  state.deleted_parts = TRY(read_deleted_part_map(store, ids));

  auto query = TRY(Statement::prepare(store.image.connection(), message_query(store, ids)));
  std::unordered_map<std::int64_t, std::size_t> loaded;
  std::unordered_set<std::int64_t> left_out_ids;
  std::uint64_t left_out = 0;
  while (TRY(query.step())) {
    std::int64_t rowid = TRY(required_int(query, 0));
    auto guid = TRY(column_text(query, 1));
    std::int64_t chat_id = TRY(required_int(query, 2));
    std::int64_t marker = TRY(required_int(query, 3));
    auto delete_date = TRY(column_int(query, 4));
    auto join_date = TRY(column_int(query, 5));
    const bool from_deleted = marker == 1;

    if (auto earlier = loaded.find(rowid); earlier != loaded.end()) {
      if (!from_deleted) {
        result.messages[earlier->second].recently_deleted = false;
        result.messages[earlier->second].delete_date.reset();
      }
      continue;
    }
    MessageRow row(query);
    if (!within(time_of(row.integer(kDate)), options)) continue;
    EntryKind kind = entry_kind(row.integer(kAssociatedMessageType).value_or(0), row.integer(kItemType).value_or(0));
    if (from_deleted && !options.include_recently_deleted) {
      // Counted once, however many chosen chats hold it in Recently Deleted.
      if (kind == EntryKind::Message && left_out_ids.insert(rowid).second) ++left_out;
      continue;
    }

    LoadedMessage message = build_message(state, query, rowid, chat_id, from_deleted, kind);
    message.guid = guid.value_or("");
    message.recently_deleted = from_deleted;
    if (from_deleted && delete_date && *delete_date > 0) message.delete_date = delete_date;
    if (join_date && *join_date > 0) message.join_message_date = join_date;
    loaded.emplace(rowid, result.messages.size());
    result.messages.push_back(std::move(message));
  }

  result.counts = count_messages(result.messages, left_out);
  result.check = state.check;
  result.first_time = first_message_time(result.messages);
  result.last_time = last_message_time(result.messages);
  result.inclusion = TRY(handle_inclusion(store, selection, chosen, chats, result.row.is_group, result.messages, options));
  return result;
}

}  // namespace tarnik::messages
