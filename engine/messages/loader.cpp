#include "engine/messages/loader.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

// The chosen chats' rows of messages, in the order of the transcript: only the keys and what tells
// whether a row is loaded (its date and kind), so that the sort holds a few numbers a row rather
// than every column of every message. Its first six columns are those of the chats' message index
// (index_chat_messages), read as strictly, so that the index is made from its rows.
std::string message_order_query(const Store& store, const std::string& ids) {
  // Each join table is joined to the messages in an arm of its own: a union of the join tables made
  // first would be copied whole into a table of its own before the join.
  const std::string kind = fmt::format("COALESCE({}, 0), COALESCE({}, 0)", message_column(store, "associated_message_type"),
                                       message_column(store, "item_type"));
  std::string query = fmt::format(
      "SELECT cmj.chat_id, m.ROWID AS message_id, 0 AS deleted, m.date AS date, {}, NULL, {} FROM chat_message_join cmj "
      "JOIN message m ON m.ROWID = cmj.message_id WHERE cmj.chat_id IN ({})",
      kind, has_column(store.chat_message_join_columns, "message_date") ? "cmj.message_date" : "NULL", ids);
  if (store.has_recently_deleted)
    query += fmt::format(
        " UNION ALL SELECT crmj.chat_id, m.ROWID, 1, m.date, {}, {}, NULL FROM chat_recoverable_message_join crmj "
        "JOIN message m ON m.ROWID = crmj.message_id WHERE crmj.chat_id IN ({})",
        kind, has_column(store.recoverable_join_columns, "delete_date") ? "crmj.delete_date" : "NULL", ids);
  return query + " ORDER BY date, message_id, deleted";
}

// The columns of the chosen chats' messages, placed as MessageRow reads them, in one pass in no
// particular order: a message listed more than once comes more than once. (One pass over the rows
// costs a fraction of a query run again for each message.)
std::string message_columns_query(const Store& store, const std::string& ids) {
  std::string columns;
  for (const char* name : kColumnNames) {
    if (!columns.empty()) columns += ", ";
    columns += message_column(store, name);
  }
  static_assert(kFirstMessageColumn == 6);
  std::string query = fmt::format(
      "SELECT m.ROWID, m.guid, NULL, NULL, NULL, NULL, {} FROM chat_message_join cmj JOIN message m ON m.ROWID = "
      "cmj.message_id WHERE cmj.chat_id IN ({})",
      columns, ids);
  if (store.has_recently_deleted)
    query += fmt::format(
        " UNION ALL SELECT m.ROWID, m.guid, NULL, NULL, NULL, NULL, {} FROM chat_recoverable_message_join crmj JOIN "
        "message m ON m.ROWID = crmj.message_id WHERE crmj.chat_id IN ({})",
        columns, ids);
  return query;
}

// A row of the order query.
struct MessagePlace {
  std::int64_t rowid = 0, chat_id = 0;
  PositiveDate delete_date, join_date;
  std::optional<std::int64_t> date;
  EntryKind kind = EntryKind::Message;
  bool from_deleted = false;
};

// A message to load, at its place in the transcript.
struct PlannedMessage {
  const MessagePlace* place = nullptr;  // the row it is made from
  bool still_listed = false;            // a later row lists it outside Recently Deleted too
};

// The chats' message index of the rows of the order query: each chat's messages by row id, a
// message's plain row before its Recently Deleted one and only the first kept.
MessageIndex chat_index(const std::vector<MessagePlace>& places) {
  MessageIndex index;
  for (const MessagePlace& place : places)
    index[place.chat_id].push_back({place.rowid, place.date, place.from_deleted, place.kind});
  for (auto& [chat, entries] : index) {
    std::stable_sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
      return a.message_id != b.message_id ? a.message_id < b.message_id : a.deleted < b.deleted;
    });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const IndexEntry& a, const IndexEntry& b) { return a.message_id == b.message_id; }),
                  entries.end());
  }
  return index;
}

// Rows copied out of the message query with what the thread reading them looked up for each: the
// message's place among the loaded ones, its people and its guid.
struct RowsToMake {
  struct Row {
    std::size_t index = 0;
    RowPeople people;
    std::string guid;
  };
  RowBatch rows;
  std::vector<Row> made_as;
};

// Makes the messages of batches of rows on a few threads of their own while the caller reads the
// next rows. When the threads are that far behind, the caller makes a batch itself, so that only a
// few batches wait at a time.
class MessageMakers {
 public:
  using Make = std::function<void(RowsToMake&, MessageMaking&)>;

  MessageMakers(std::size_t threads, Make make) : make_(std::move(make)), makings_(threads + 1) {
    threads_.reserve(threads);
    for (std::size_t t = 1; t <= threads; ++t) {
      try {
        threads_.emplace_back([this, t] { work(makings_[t]); });
      } catch (const std::system_error&) {
        break;  // fewer threads, or none: the caller makes the rest
      }
    }
  }
  // Stops the threads; batches still waiting are dropped.
  ~MessageMakers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      waiting_.clear();
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  MessageMakers(const MessageMakers&) = delete;
  MessageMakers& operator=(const MessageMakers&) = delete;

  void hand_over(RowsToMake batch) {
    {
      std::lock_guard lock(mutex_);
      if (waiting_.size() < kMostWaiting * threads_.size()) {
        waiting_.push_back(std::move(batch));
        changed_.notify_one();
        return;
      }
    }
    make_(batch, makings_[0]);
  }

  // Makes what still waits, alongside the threads, and waits for them to end; answers the counts of
  // the check of every batch made. An exception on a thread is thrown again here.
  AttributedBodyCheck finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    work(makings_[0]);
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    if (failure_) std::rethrow_exception(failure_);
    AttributedBodyCheck check;
    for (const auto& making : makings_) add_check(check, making.check);
    return check;
  }

 private:
  static constexpr std::size_t kMostWaiting = 4;  // batches for each thread

  void work(MessageMaking& making) {
    for (;;) {
      RowsToMake batch;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || closing_ || !waiting_.empty(); });
        if (stopping_ || waiting_.empty()) return;
        batch = std::move(waiting_.front());
        waiting_.pop_front();
      }
      try {
        make_(batch, making);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        stopping_ = true;
        waiting_.clear();
        changed_.notify_all();
        return;
      }
    }
  }

  Make make_;
  std::vector<MessageMaking> makings_;  // the caller's first, then one for each thread
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<RowsToMake> waiting_;
  bool closing_ = false, stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

// The threads that make a conversation's messages besides the one reading the rows.
std::size_t maker_threads(std::size_t messages) {
  constexpr std::size_t kMost = 3, kMessagesPerThread = 4096;
  const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  return std::min({messages / kMessagesPerThread, kMost, cores - 1});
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
      if (participant)
        state.chat_participants.emplace(chat->rowid, std::make_shared<const Participant>(std::move(*participant)));
    }
    result.chats.push_back(std::move(export_chat));
  }
  state.attachments = TRY(read_attachment_map(store, ids));
  state.deleted_parts = TRY(read_deleted_part_map(store, ids));

  // The order first, the sort's memory given back before any message is made; then which rows make
  // a message, in the transcript's order; then the messages, each made from its row as one pass
  // over the chats' rows meets it.
  std::vector<MessagePlace> places;
  {
    auto order = TRY(Statement::prepare(store.image.connection(), message_order_query(store, ids)));
    while (TRY(order.step())) {
      MessagePlace place;
      place.chat_id = TRY(required_int(order, 0));
      place.rowid = TRY(required_int(order, 1));
      place.from_deleted = TRY(required_int(order, 2)) == 1;
      place.date = TRY(column_int(order, 3));
      const std::int64_t associated_type = TRY(required_int(order, 4));
      place.kind = entry_kind(associated_type, TRY(required_int(order, 5)));
      place.delete_date = TRY(column_int(order, 6));
      place.join_date = TRY(column_int(order, 7));
      places.push_back(place);
    }
  }
  if (export_stopped(options, StopLook::LoadOrder)) return unexpected(MessagesError::stopped());
  result.row = build_conversation_row(store, chosen, chat_index(places));
  // The rows of one message come one after another (the order is by its date, then its row id), so
  // a row of a message already planned is always a row of the last one planned.
  std::vector<PlannedMessage> planned;
  planned.reserve(places.size());
  std::optional<std::int64_t> last_planned;
  std::unordered_set<std::int64_t> left_out_ids;
  std::uint64_t left_out = 0;
  for (const MessagePlace& place : places) {
    if (last_planned == place.rowid) {
      if (!place.from_deleted) planned.back().still_listed = true;
      continue;
    }
    if (!within(time_of(place.date), options)) continue;
    if (place.from_deleted && !options.include_recently_deleted) {
      // Counted once, however many chosen chats hold it in Recently Deleted.
      if (place.kind == EntryKind::Message && left_out_ids.insert(place.rowid).second) ++left_out;
      continue;
    }
    planned.push_back({&place, false});
    last_planned = place.rowid;
  }

  // Each planned message by row id, to find it as the pass meets its row.
  std::vector<std::pair<std::int64_t, std::size_t>> by_rowid;
  by_rowid.reserve(planned.size());
  for (std::size_t i = 0; i < planned.size(); ++i) by_rowid.emplace_back(planned[i].place->rowid, i);
  std::sort(by_rowid.begin(), by_rowid.end());
  result.messages.resize(planned.size());
  std::vector<bool> made(planned.size(), false);
  {
    MessageMakers makers(maker_threads(planned.size()), [&](RowsToMake& batch, MessageMaking& making) {
      for (auto& row : batch.made_as) {
        const std::size_t i = row.index;
        const MessagePlace& place = *planned[i].place;
        LoadedMessage message = build_message(state, making, MessageRow(batch.rows, &row - batch.made_as.data()),
                                              std::move(row.people), place.rowid, place.chat_id, place.from_deleted,
                                              place.kind);
        message.guid = std::move(row.guid);
        message.recently_deleted = place.from_deleted && !planned[i].still_listed;
        if (message.recently_deleted && place.delete_date) message.details.fill().delete_date = *place.delete_date;
        message.join_message_date = place.join_date;
        result.messages[i] = std::move(message);
      }
    });
    constexpr std::size_t kBatchRows = 512;
    RowsToMake batch;
    auto query = TRY(Statement::prepare(store.image.connection(), message_columns_query(store, ids)));
    while (TRY(query.step())) {
      const std::int64_t rowid = TRY(required_int(query, 0));
      auto at = std::lower_bound(by_rowid.begin(), by_rowid.end(), std::pair<std::int64_t, std::size_t>(rowid, 0));
      for (; at != by_rowid.end() && at->first == rowid; ++at) {
        const std::size_t i = at->second;
        if (made[i]) continue;  // a message listed more than once is made once
        auto guid = TRY(column_text(query, 1));
        const MessagePlace& place = *planned[i].place;
        const std::size_t row = batch.rows.add(query);
        batch.made_as.push_back({i, row_people(state, MessageRow(batch.rows, row), place.chat_id, place.kind),
                                 std::move(guid).value_or("")});
        made[i] = true;
      }
      if (batch.made_as.size() >= kBatchRows) {
        if (export_stopped(options, StopLook::LoadRows)) return unexpected(MessagesError::stopped());
        makers.hand_over(std::exchange(batch, RowsToMake{}));
      }
    }
    if (!batch.made_as.empty()) makers.hand_over(std::move(batch));
    result.check = makers.finish();
  }
  // A planned message whose row the pass did not meet is not loaded.
  if (std::find(made.begin(), made.end(), false) != made.end()) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < made.size(); ++i)
      if (made[i]) result.messages[kept++] = std::move(result.messages[i]);
    result.messages.resize(kept);
  }
  std::vector<MessagePlace>().swap(places);

  result.counts = count_messages(result.messages, left_out);
  result.first_time = first_message_time(result.messages);
  result.last_time = last_message_time(result.messages);
  result.inclusion = TRY(handle_inclusion(store, selection, chosen, chats, result.row.is_group, result.messages, options));
  return result;
}

}  // namespace tarnik::messages
