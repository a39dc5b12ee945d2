/*
 * Builds a messages database from one table of schema data and then fills it row by row. The
 * constructor creates the tables and columns that the chosen layout keeps, and the add and join
 * methods collect a row's fields in a Columns list and pass it to FixtureDatabase::insert(), which
 * drops those the layout lacks. Each of these methods returns the ROWID of the row it inserted,
 * which later rows use to refer to it, so handles usually come before chats and chats before
 * messages. Bulk filling bypasses all this and runs raw SQL.
 */
#include "tests/support/messages_db.hpp"

#include <string_view>

#include <fmt/format.h>

namespace tarnik::test_support {
namespace {

constexpr bool kRequired = true;

struct Column {
  std::string_view name;
  std::string_view type;
  bool required = false;
};

// The table's flag and its columns' flags are read separately: in_layout() looks at the first and
// the builder's constructor at the second. Columns of a table that is not required carry no flag,
// because RequiredOnly leaves that table out whole.
struct Table {
  std::string_view name;
  bool required;
  std::vector<Column> columns;
};

// Every table and column a reader of the database looks at. Required ones are those without which
// the database is not read at all; the others are read as NULL, or their rows as absent, when missing.
const std::vector<Table>& messages_schema() {
  // Column names here must match those the add and join methods use. insert() leaves out a column
  // the table lacks, so a misspelling would lose the value without an error.
  static const std::vector<Table> tables = {
      {"message", kRequired,
       {{"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT", kRequired},
        {"guid", "TEXT", kRequired},
        {"text", "TEXT"},
        {"attributedBody", "BLOB"},
        {"handle_id", "INTEGER", kRequired},
        {"is_from_me", "INTEGER", kRequired},
        {"date", "INTEGER", kRequired},
        {"date_read", "INTEGER"},
        {"date_delivered", "INTEGER"},
        {"date_edited", "INTEGER"},
        {"date_retracted", "INTEGER"},
        {"date_played", "INTEGER"},
        {"service", "TEXT"},
        {"error", "INTEGER"},
        {"is_delivered", "INTEGER"},
        {"is_read", "INTEGER"},
        {"is_sent", "INTEGER"},
        {"is_audio_message", "INTEGER"},
        {"is_played", "INTEGER"},
        {"item_type", "INTEGER"},
        {"group_action_type", "INTEGER"},
        {"group_title", "TEXT"},
        {"other_handle", "INTEGER"},
        {"associated_message_guid", "TEXT"},
        {"associated_message_type", "INTEGER"},
        {"associated_message_emoji", "TEXT"},
        {"thread_originator_guid", "TEXT"},
        {"thread_originator_part", "TEXT"},
        {"message_summary_info", "BLOB"},
        {"subject", "TEXT"},
        {"expressive_send_style_id", "TEXT"},
        {"balloon_bundle_id", "TEXT"}}},
      {"chat", kRequired,
       {{"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT", kRequired},
        {"guid", "TEXT", kRequired},
        {"style", "INTEGER"},
        {"chat_identifier", "TEXT", kRequired},
        {"service_name", "TEXT"},
        {"display_name", "TEXT"}}},
      {"handle", kRequired,
       {{"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT", kRequired},
        {"id", "TEXT", kRequired},
        {"service", "TEXT"}}},
      // The joins carry no keys: a fixture may hold the same pair twice, as damaged databases do.
      {"chat_message_join", kRequired,
       {{"chat_id", "INTEGER", kRequired}, {"message_id", "INTEGER", kRequired}, {"message_date", "INTEGER"}}},
      {"chat_handle_join", kRequired, {{"chat_id", "INTEGER", kRequired}, {"handle_id", "INTEGER", kRequired}}},
      {"attachment", false,
       {{"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT"},
        {"guid", "TEXT"},
        {"filename", "TEXT"},
        {"uti", "TEXT"},
        {"mime_type", "TEXT"},
        {"transfer_name", "TEXT"},
        {"total_bytes", "INTEGER"},
        {"is_sticker", "INTEGER"},
        {"hide_attachment", "INTEGER"}}},
      {"message_attachment_join", false, {{"message_id", "INTEGER"}, {"attachment_id", "INTEGER"}}},
      {"chat_recoverable_message_join", false,
       {{"chat_id", "INTEGER"}, {"message_id", "INTEGER"}, {"delete_date", "INTEGER"}}},
      // part_text has no type, so every storage class stays as written.
      {"recoverable_message_part", false,
       {{"chat_id", "INTEGER"}, {"message_id", "INTEGER"}, {"part_index", "INTEGER"}, {"part_text", ""}}},
  };
  return tables;
}

// NoRecentlyDeleted drops only the join table; recoverable_message_part stays in that layout.
bool in_layout(const Table& table, MessagesLayout layout) {
  switch (layout) {
    case MessagesLayout::Full: return true;
    case MessagesLayout::NoRecentlyDeleted: return table.name != "chat_recoverable_message_join";
    case MessagesLayout::RequiredOnly: return table.required;
  }
  return true;
}

class Columns {
 public:
  // Takes the fields that are optionals; other values convert to SqlValue and use the overload
  // below. An empty optional adds no column, so SQLite fills it in: NULL for an ordinary column,
  // the next free number for a ROWID.
  template <class T>
  Columns& add(std::string_view name, const std::optional<T>& value) {
    if (value) columns_.push_back({std::string(name), *value});
    return *this;
  }
  Columns& add(std::string_view name, SqlValue value) {
    columns_.push_back({std::string(name), std::move(value)});
    return *this;
  }
  // The view points into this object, so it holds only while the object lives and no further add()
  // is made.
  std::span<const SqlColumn> span() const { return columns_; }

 private:
  std::vector<SqlColumn> columns_;
};

}  // namespace

// The base class has already opened the file, so with the WAL option even these CREATE TABLE
// statements land in the -wal file. Under RequiredOnly the chat table, for example, shrinks from
// six columns to ROWID, guid and chat_identifier.
MessagesDbBuilder::MessagesDbBuilder(MessagesLayout layout, const DatabaseOptions& options)
    : FixtureDatabase("sms.db", options), layout_(layout) {
  for (const auto& table : messages_schema()) {
    if (!in_layout(table, layout)) continue;
    std::vector<ColumnDef> columns;
    for (const auto& column : table.columns)
      if (layout != MessagesLayout::RequiredOnly || column.required) columns.push_back({column.name, column.type});
    create_table(table.name, columns);
  }
}

std::int64_t MessagesDbBuilder::add_handle(const HandleRow& row) {
  Columns c;
  c.add("ROWID", row.rowid).add("id", row.id).add("service", row.service);
  return insert("handle", c.span());
}

std::int64_t MessagesDbBuilder::add_chat(const ChatRow& row) {
  Columns c;
  c.add("ROWID", row.rowid)
      .add("guid", row.guid)
      .add("style", row.style)
      .add("chat_identifier", row.chat_identifier)
      .add("service_name", row.service_name)
      .add("display_name", row.display_name);
  std::int64_t chat = insert("chat", c.span());
  // The chat goes in first because its ROWID may be one that SQLite picks. The members are ROWIDs
  // of handles, and the schema declares no foreign keys, so a handle that does not exist is
  // accepted and a repeated one gives two join rows.
  for (std::int64_t handle : row.members) join_chat_handle(chat, handle);
  return chat;
}

std::int64_t MessagesDbBuilder::join_chat_handle(std::int64_t chat_id, std::int64_t handle_id) {
  // The result is the ROWID of the join row itself, not that of the chat or the handle.
  return insert("chat_handle_join", {{"chat_id", chat_id}, {"handle_id", handle_id}});
}

std::int64_t MessagesDbBuilder::add_message(const MessageRow& row) {
  Columns c;
  c.add("ROWID", row.rowid)
      .add("guid", row.guid)
      .add("text", row.text)
      .add("attributedBody", row.attributed_body)
      .add("handle_id", row.handle_id)
      .add("is_from_me", row.is_from_me)
      .add("date", row.date)
      .add("date_read", row.date_read)
      .add("date_delivered", row.date_delivered)
      .add("date_edited", row.date_edited)
      .add("date_retracted", row.date_retracted)
      .add("date_played", row.date_played)
      .add("service", row.service)
      .add("error", row.error)
      .add("is_delivered", row.is_delivered)
      .add("is_read", row.is_read)
      .add("is_sent", row.is_sent)
      .add("is_audio_message", row.is_audio_message)
      .add("is_played", row.is_played)
      .add("item_type", row.item_type)
      .add("group_action_type", row.group_action_type)
      .add("group_title", row.group_title)
      .add("other_handle", row.other_handle)
      .add("associated_message_guid", row.associated_message_guid)
      .add("associated_message_type", row.associated_message_type)
      .add("associated_message_emoji", row.associated_message_emoji)
      .add("thread_originator_guid", row.thread_originator_guid)
      .add("thread_originator_part", row.thread_originator_part)
      .add("message_summary_info", row.message_summary_info)
      .add("subject", row.subject)
      .add("expressive_send_style_id", row.expressive_send_style_id)
      .add("balloon_bundle_id", row.balloon_bundle_id);
  std::int64_t message = insert("message", c.span());
  // The join needs the ROWID the message was just given, and it repeats the message's own date.
  // Without `in_chat` the message belongs to no chat until join_chat_message() is called; calling
  // that directly also allows a second chat, a repeated pair or a date that differs from the
  // message's.
  if (row.in_chat) join_chat_message({.chat_id = *row.in_chat, .message_id = message, .message_date = row.date});
  return message;
}

std::int64_t MessagesDbBuilder::join_chat_message(const ChatMessageJoin& row) {
  Columns c;
  c.add("chat_id", row.chat_id).add("message_id", row.message_id).add("message_date", row.message_date);
  return insert("chat_message_join", c.span());
}

// Throws under RequiredOnly, which has no attachment table. With `of_message` set, the attachment
// is also linked to that message, which is why its own row and ROWID must come first.
std::int64_t MessagesDbBuilder::add_attachment(const AttachmentRow& row) {
  Columns c;
  c.add("ROWID", row.rowid)
      .add("guid", row.guid)
      .add("filename", row.filename)
      .add("uti", row.uti)
      .add("mime_type", row.mime_type)
      .add("transfer_name", row.transfer_name)
      .add("total_bytes", row.total_bytes)
      .add("is_sticker", row.is_sticker)
      .add("hide_attachment", row.hide_attachment);
  std::int64_t attachment = insert("attachment", c.span());
  if (row.of_message) join_message_attachment(*row.of_message, attachment);
  return attachment;
}

std::int64_t MessagesDbBuilder::join_message_attachment(std::int64_t message_id, std::int64_t attachment_id) {
  return insert("message_attachment_join", {{"message_id", message_id}, {"attachment_id", attachment_id}});
}

// Throws in every layout but Full, since only that one has the table. It leaves chat_message_join
// alone: a message added with `in_chat` is then listed in both joins, so one meant to be only
// recently deleted must be added without it.
std::int64_t MessagesDbBuilder::join_recently_deleted(const RecentlyDeletedJoin& row) {
  Columns c;
  c.add("chat_id", row.chat_id).add("message_id", row.message_id).add("delete_date", row.delete_date);
  return insert("chat_recoverable_message_join", c.span());
}

std::int64_t MessagesDbBuilder::add_recoverable_part(const RecoverablePartRow& row) {
  Columns c;
  c.add("chat_id", row.chat_id)
      .add("message_id", row.message_id)
      .add("part_index", row.part_index)
      .add("part_text", row.part_text);
  return insert("recoverable_message_part", c.span());
}

// Fills the database with `count` messages in one chat with one handle, generated inside SQLite
// instead of by an insert() for each. Row 1 is m-1, reads "ok", is from me and is dated
// 700000001000000000; row 4 takes the first text and is from the handle. A count below 1 still
// gives one message, as the recursion emits its first row before testing the limit.
void MessagesDbBuilder::add_ordinary_messages(long count) {
  // This SQL is not fitted to the layout: it names columns such as style and service, so it throws
  // under RequiredOnly. Handle 1, chat 1 and the message ROWIDs from 1 to `count` must be free, so
  // a second call fails. The last INSERT joins every message in the table to chat 1, including
  // those added earlier. The text passes through fmt::format, so a literal brace in it would have
  // to be doubled.
  exec(fmt::format(R"(
    BEGIN;
    INSERT INTO handle (ROWID, id, service) VALUES (1, '+447700900123', 'iMessage');
    INSERT INTO chat (ROWID, guid, chat_identifier, style) VALUES (1, 'chat', '+447700900123', 45);
    INSERT INTO chat_handle_join VALUES (1, 1);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})
      INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, date, is_read, service)
      SELECT i, printf('m-%d', i),
             CASE i % 4 WHEN 0 THEN 'See you at the café later ☕'
                        WHEN 1 THEN 'ok'
                        WHEN 2 THEN 'A longer message about nothing in particular, just to take up some room.'
                        ELSE 'مرحبا، كيف حالك اليوم؟' END,
             1, i % 2, 700000000000000000 + i * 1000000000, 1, 'iMessage' FROM n;
    INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT 1, ROWID, date FROM message;
    COMMIT;
  )", count));
}

}  // namespace tarnik::test_support
