#include "engine/messages/loader.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/core/utf8.hpp"
#include "engine/messages/build_message.hpp"
#include "engine/messages/image.hpp"
#include "engine/messages/message_row.hpp"
#include "engine/messages/text.hpp"
#include "engine/messages/zones.hpp"

namespace tarnik::messages {
namespace {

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

// The chosen chats' rows of messages, in the order of the transcript: only the keys, so that the
// sort holds a few numbers a row rather than every column of every message.
std::string message_order_query(const Store& store, const std::string& ids) {
  std::string parts = fmt::format(
      "SELECT cmj.chat_id, cmj.message_id, 0 AS deleted, NULL AS delete_date, {} AS join_date FROM chat_message_join "
      "cmj WHERE cmj.chat_id IN ({})",
      has_column(store.chat_message_join_columns, "message_date") ? "cmj.message_date" : "NULL", ids);
  if (store.has_recently_deleted)
    parts += fmt::format(
        " UNION ALL SELECT crmj.chat_id, crmj.message_id, 1, {}, NULL FROM chat_recoverable_message_join crmj WHERE "
        "crmj.chat_id IN ({})",
        has_column(store.recoverable_join_columns, "delete_date") ? "crmj.delete_date" : "NULL", ids);
  return fmt::format(
      "SELECT m.ROWID, j.chat_id, j.deleted, j.delete_date, j.join_date FROM ({}) j JOIN message m ON "
      "m.ROWID = j.message_id ORDER BY m.date, m.ROWID, j.deleted",
      parts);
}

// One message's columns by its row id, placed as MessageRow reads them.
std::string message_columns_query(const Store& store) {
  std::string columns;
  for (const char* name : kColumnNames) {
    if (!columns.empty()) columns += ", ";
    columns += message_column(store, name);
  }
  static_assert(kFirstMessageColumn == 6);
  return fmt::format("SELECT m.ROWID, m.guid, NULL, NULL, NULL, NULL, {} FROM message m WHERE m.ROWID = ?1", columns);
}

// A row of the order query.
struct MessagePlace {
  std::int64_t rowid = 0, chat_id = 0;
  PositiveDate delete_date, join_date;
  bool from_deleted = false;
};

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
  // Visible: a character that is neither an attachment placeholder nor white space.
  return std::ranges::any_of(core::code_points(*text), [](const core::CodePoint& c) {
    return !c.valid || !(c.value == U'\uFFFC' || is_unicode_space(c.value));
  });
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

  LoadState state{store, options, {}, {}, {}, {}, {}, {}};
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
      if (participant)
        state.chat_participants.emplace(chat->rowid, std::make_shared<const Participant>(std::move(*participant)));
    }
    result.chats.push_back(std::move(export_chat));
  }
  state.attachments = TRY(read_attachment_map(store, ids));
  state.deleted_parts = TRY(read_deleted_part_map(store, ids));

  // The order first, the sort's memory given back before any message is made; then each message.
  std::vector<MessagePlace> places;
  {
    auto order = TRY(Statement::prepare(store.image.connection(), message_order_query(store, ids)));
    while (TRY(order.step())) {
      MessagePlace place;
      place.rowid = TRY(required_int(order, 0));
      place.chat_id = TRY(required_int(order, 1));
      place.from_deleted = TRY(required_int(order, 2)) == 1;
      place.delete_date = TRY(column_int(order, 3));
      place.join_date = TRY(column_int(order, 4));
      places.push_back(place);
    }
  }
  auto query = TRY(Statement::prepare(store.image.connection(), message_columns_query(store), 1));
  // The rows of one message come one after another (the order is by its date, then its row id), so
  // a row of a message already loaded is always a row of the last one loaded.
  std::optional<std::int64_t> last_loaded;
  std::unordered_set<std::int64_t> left_out_ids;
  std::uint64_t left_out = 0;
  for (const MessagePlace& place : places) {
    const std::int64_t rowid = place.rowid;
    const bool from_deleted = place.from_deleted;
    if (last_loaded == rowid) {
      if (!from_deleted) {
        LoadedMessage& earlier = result.messages.back();
        earlier.recently_deleted = false;
        if (earlier.details->delete_date) earlier.details.fill().delete_date.reset();
      }
      continue;
    }
    sqlite3_reset(query.handle());
    TRY_VOID(query.bind_int(1, rowid));
    if (!TRY(query.step())) continue;
    auto guid = TRY(column_text(query, 1));
    MessageRow row(query);
    if (!within(time_of(row.integer(kDate)), options)) continue;
    EntryKind kind = entry_kind(row.integer(kAssociatedMessageType).value_or(0), row.integer(kItemType).value_or(0));
    if (from_deleted && !options.include_recently_deleted) {
      // Counted once, however many chosen chats hold it in Recently Deleted.
      if (kind == EntryKind::Message && left_out_ids.insert(rowid).second) ++left_out;
      continue;
    }

    LoadedMessage message = build_message(state, query, rowid, place.chat_id, from_deleted, kind);
    message.guid = guid.value_or("");
    message.recently_deleted = from_deleted;
    if (from_deleted && place.delete_date) message.details.fill().delete_date = *place.delete_date;
    message.join_message_date = place.join_date;
    last_loaded = rowid;
    result.messages.push_back(std::move(message));
  }
  std::vector<MessagePlace>().swap(places);

  result.counts = count_messages(result.messages, left_out);
  result.check = state.check;
  result.first_time = first_message_time(result.messages);
  result.last_time = last_message_time(result.messages);
  result.inclusion = TRY(handle_inclusion(store, selection, chosen, chats, result.row.is_group, result.messages, options));
  return result;
}

}  // namespace tarnik::messages
