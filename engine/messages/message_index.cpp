#include "engine/messages/message_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "engine/messages/image.hpp"

namespace tarnik::messages {
namespace {

// How many rows of `message` are held at a time while the lists are filled in, at the least; with
// many chats a round holds four rows per chat, so that passing over the chats stays a small part of
// each round.
constexpr std::size_t kMessagesPerRound = 16384;

bool is_integer(sqlite3_stmt* row, int column) { return sqlite3_column_type(row, column) == SQLITE_INTEGER; }

bool entry_before(const IndexEntry& a, const IndexEntry& b) {
  return a.message_id != b.message_id ? a.message_id < b.message_id : a.deleted < b.deleted;
}

// The query of one join table's rows.
Expected<Statement, MessagesError> join_rows(sqlite3* db, std::string_view table) {
  return Statement::prepare(db, fmt::format("SELECT chat_id, message_id FROM {}", table));
}

// Counts the rows of one join table per chat, so that every list can be made at its size at once.
Expected<void, MessagesError> count_join(sqlite3* db, std::string_view table,
                                         std::unordered_map<std::int64_t, std::size_t>& counts) {
  auto query = TRY(join_rows(db, table));
  std::size_t* count = nullptr;
  std::int64_t count_chat = 0;
  while (TRY(query.step())) {
    const std::int64_t chat_id = sqlite3_column_int64(query.handle(), 0);  // odd values are caught later
    if (count == nullptr || chat_id != count_chat) {  // a keyed table gives each chat's rows together
      count = &counts[chat_id];
      count_chat = chat_id;
    }
    ++*count;
  }
  return {};
}

// Adds the rows of one join table to the chats' lists as entries without date and kind; false when
// it holds a value the fast road does not take.
Expected<bool, MessagesError> read_join(sqlite3* db, std::string_view table, bool deleted, MessageIndex& index) {
  auto query = TRY(join_rows(db, table));
  std::vector<IndexEntry>* list = nullptr;
  std::int64_t list_chat = 0;
  while (TRY(query.step())) {
    sqlite3_stmt* row = query.handle();
    if (sqlite3_column_type(row, 1) == SQLITE_NULL) continue;  // joins no message
    if (!is_integer(row, 0) || !is_integer(row, 1)) return false;
    const std::int64_t chat_id = sqlite3_column_int64(row, 0);
    if (list == nullptr || chat_id != list_chat) {
      list = &index[chat_id];
      list_chat = chat_id;
    }
    list->push_back({sqlite3_column_int64(row, 1), std::nullopt, deleted, EntryKind::Message});
  }
  return true;
}

// The columns of one row of `message` that an entry takes.
struct MessageFacts {
  std::int64_t rowid = 0;
  std::optional<std::int64_t> date;
  EntryKind kind = EntryKind::Message;
  bool odd = false;  // a column of an unexpected type: the query fails on it if a chat lists the message
};

// A chat's list while it is filled in: entries before `kept` are final, those from `next` on wait.
struct Cursor {
  std::vector<IndexEntry>* list;
  std::size_t next = 0;
  std::size_t kept = 0;
};

}  // namespace

Expected<std::optional<MessageIndex>, MessagesError> scan_all_chat_messages(const Store& store) {
  sqlite3* db = store.image.connection();
  MessageIndex index;
  {
    std::unordered_map<std::int64_t, std::size_t> counts;
    TRY_VOID(count_join(db, "chat_message_join", counts));
    if (store.has_recently_deleted) TRY_VOID(count_join(db, "chat_recoverable_message_join", counts));
    index.reserve(counts.size());
    for (auto [chat, count] : counts) index[chat].reserve(count);
  }
  if (!TRY(read_join(db, "chat_message_join", false, index))) return std::nullopt;
  if (store.has_recently_deleted && !TRY(read_join(db, "chat_recoverable_message_join", true, index)))
    return std::nullopt;

  // Each list by message, a message's plain join before its Recently Deleted one, as the query
  // orders them; the first entry of a message is the one kept.
  std::vector<Cursor> waiting;
  waiting.reserve(index.size());
  for (auto& [chat, list] : index) {
    if (!std::is_sorted(list.begin(), list.end(), entry_before)) std::sort(list.begin(), list.end(), entry_before);
    waiting.push_back({&list});
  }

  // `message` in row id order, a round of rows at a time; every waiting entry up to the round's
  // last row id takes its message's date and kind, or is dropped when there is no such message.
  auto messages = TRY(Statement::prepare(
      db, fmt::format("SELECT m.ROWID, m.date, COALESCE({}, 0), COALESCE({}, 0) FROM message m ORDER BY m.ROWID",
                      message_column(store, "associated_message_type"), message_column(store, "item_type"))));
  const std::size_t per_round = std::max(kMessagesPerRound, 4 * waiting.size());
  std::vector<MessageFacts> round;
  round.reserve(per_round);
  std::optional<std::int64_t> previous;
  bool more = true;
  while (!waiting.empty() && more) {
    round.clear();
    while (round.size() < per_round && (more = TRY(messages.step()))) {
      sqlite3_stmt* row = messages.handle();
      if (!is_integer(row, 0)) return std::nullopt;
      MessageFacts facts;
      facts.rowid = sqlite3_column_int64(row, 0);
      if (previous && facts.rowid <= *previous) return std::nullopt;  // ROWID is not the row id
      previous = facts.rowid;
      const int date_type = sqlite3_column_type(row, 1);
      facts.odd = (date_type != SQLITE_NULL && date_type != SQLITE_INTEGER) || !is_integer(row, 2) || !is_integer(row, 3);
      if (date_type == SQLITE_INTEGER) facts.date = sqlite3_column_int64(row, 1);
      if (!facts.odd) facts.kind = entry_kind(sqlite3_column_int64(row, 2), sqlite3_column_int64(row, 3));
      round.push_back(facts);
    }
    if (round.empty()) break;
    const std::int64_t first = round.front().rowid, last = round.back().rowid;
    const auto offset = [first](std::int64_t id) { return static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(first); };
    const bool dense = offset(last) == round.size() - 1;  // row ids without gaps: found by position

    for (std::size_t c = 0; c < waiting.size();) {
      Cursor& cursor = waiting[c];
      auto& list = *cursor.list;
      auto hint = round.begin();
      for (; cursor.next < list.size() && list[cursor.next].message_id <= last; ++cursor.next) {
        IndexEntry entry = list[cursor.next];
        if (cursor.kept > 0 && list[cursor.kept - 1].message_id == entry.message_id) continue;
        if (entry.message_id < first) continue;  // between rounds: no such message
        if (dense) {
          hint = round.begin() + static_cast<std::ptrdiff_t>(offset(entry.message_id));
        } else {
          hint = std::lower_bound(hint, round.end(), entry.message_id,
                                  [](const MessageFacts& f, std::int64_t id) { return f.rowid < id; });
          if (hint->rowid != entry.message_id) continue;
        }
        if (hint->odd) return std::nullopt;
        entry.date = hint->date;
        entry.kind = hint->kind;
        list[cursor.kept++] = entry;
      }
      if (cursor.next < list.size()) {
        ++c;
      } else {
        list.resize(cursor.kept);
        cursor = waiting.back();
        waiting.pop_back();
      }
    }
  }
  // Entries past the last message name no message.
  for (Cursor& cursor : waiting) cursor.list->resize(cursor.kept);
  // A chat whose joins all name missing messages has no key.
  std::erase_if(index, [](const auto& chat) { return chat.second.empty(); });
  return index;
}

Expected<MessageIndex, MessagesError> index_all_chat_messages(const Store& store) {
  auto scanned = scan_all_chat_messages(store);
  if (scanned && *scanned) return std::move(**scanned);
  return index_chat_messages(store, std::nullopt);
}

}  // namespace tarnik::messages
