/*
 * Reads chats and their messages from the store with SQL, then works in memory on the results. The
 * chats from list_chats feed the person and export functions, and the index from
 * index_chat_messages feeds chat_stats. Who a chat is with is settled in steps: person_handle
 * picks one handle, classify_handle gives it a kind, and that kind is both the lookup key into the
 * contact cards and the text of the handle key. resolve_export_chats joins several chats only when
 * their handle keys or their contact records agree.
 */
#include "engine/messages/chats.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/messages/contacts.hpp"
#include "engine/messages/image.hpp"
#include "engine/messages/text.hpp"

namespace tarnik::messages {
namespace {

constexpr std::int64_t kGroupStyle = 43;
// The largest value read as whole seconds; anything above it is split as nanoseconds.
constexpr std::int64_t kSecondsUpTo = 1'000'000'000'000;
// Seconds from the Unix epoch to 2001-01-01 UTC, added to move an Apple date onto the Unix scale.
constexpr std::int64_t kUnixSecondsAt2001 = 978'307'200;

}  // namespace

// The associated type is tested first, so a row of type 2000 with a non-zero item type is still a
// reaction and not an event.
EntryKind entry_kind(std::int64_t associated_type, std::int64_t item_type) {
  if (associated_type == 1000 || (associated_type >= 2000 && associated_type <= 3999)) return EntryKind::Reaction;
  if (item_type != 0) return EntryKind::Event;
  return EntryKind::Message;
}

// An absent style never equals 43, so the member count alone then decides. list_chats lists a
// member once, so a repeated join row does not turn a person chat into a group.
bool is_group_chat(const Chat& chat) { return chat.style == kGroupStyle || chat.members.size() >= 2; }

// Standing in NULL for a column the store lacks keeps the later columns at the same positions, so
// list_chats reads 3, 4 and 5 in either case and gets an absent value.
std::string chat_column(const Store& store, std::string_view name) {
  return has_column(store.chat_columns, name) ? fmt::format("c.\"{}\"", name) : "NULL";
}

// No list means no filter and so all chats, while an empty list gives "IN ()", which SQLite
// accepts and which matches no row. The ids are joined as text, so {3, 7} gives "IN (3,7)".
std::string chat_id_filter(const std::optional<std::vector<std::int64_t>>& chat_ids, std::string_view alias) {
  if (!chat_ids) return {};
  std::string ids;
  for (std::int64_t id : *chat_ids) {
    if (!ids.empty()) ids += ",";
    ids += id_text(id);
  }
  return fmt::format(" WHERE {}.chat_id IN ({})", alias, ids);
}

Expected<std::vector<Chat>, MessagesError> list_chats(const Store& store) {
  sqlite3* db = store.image.connection();
  auto query = TRY(Statement::prepare(
      db, fmt::format("SELECT c.ROWID, c.guid, c.chat_identifier, {}, {}, {} FROM chat c ORDER BY c.ROWID",
                      chat_column(store, "service_name"), chat_column(store, "display_name"),
                      chat_column(store, "style"))));
  std::vector<Chat> chats;
  std::unordered_map<std::int64_t, std::size_t> position;
  while (TRY(query.step())) {
    Chat chat;
    chat.rowid = TRY(required_int(query, 0));
    auto guid = TRY(column_text(query, 1));
    auto identifier = TRY(column_text(query, 2));
    chat.guid = guid.value_or("");
    chat.chat_identifier = identifier.value_or("");
    chat.service_name = TRY(column_text(query, 3));
    auto display_name = TRY(column_text(query, 4));
    if (display_name) {
      // A name of nothing but white space and invisible marks is no name.
      if (has_visible_character(*display_name)) chat.display_name = single_line(*display_name);
    }
    chat.style = TRY(column_int(query, 5));
    // The place in the vector is kept, not a pointer, because push_back may move the chats.
    position[chat.rowid] = chats.size();
    chats.push_back(std::move(chat));
  }

  auto members = TRY(Statement::prepare(db, "SELECT chat_id, handle_id FROM chat_handle_join ORDER BY chat_id, handle_id"));
  std::unordered_map<std::size_t, std::unordered_set<std::int64_t>> joined;  // per chat, the members so far
  while (TRY(members.step())) {
    std::int64_t chat_id = TRY(required_int(members, 0));
    std::int64_t handle_id = TRY(required_int(members, 1));
    auto at = position.find(chat_id);
    // A join row may name a chat that has no row of its own; it is skipped.
    if (at == position.end()) continue;
    // insert reports true only the first time a handle is met for this chat. Together with the
    // query's order this leaves the members ascending and without repeats.
    if (joined[at->second].insert(handle_id).second) chats[at->second].members.push_back(handle_id);
  }
  return chats;
}

Expected<MessageIndex, MessagesError> index_chat_messages(const Store& store,
                                                          const std::optional<std::vector<std::int64_t>>& chat_ids) {
  // Rows from the plain join carry 0 and rows from the Recently Deleted join carry 1. UNION ALL
  // lets a message in both through twice; the loop below drops the second.
  std::string inner = "SELECT cmj.chat_id, cmj.message_id, 0 AS deleted FROM chat_message_join cmj" +
                      chat_id_filter(chat_ids, "cmj");
  if (store.has_recently_deleted)
    inner += " UNION ALL SELECT crmj.chat_id, crmj.message_id, 1 FROM chat_recoverable_message_join crmj" +
             chat_id_filter(chat_ids, "crmj");
  // The inner JOIN leaves out join rows whose message does not exist. COALESCE turns a NULL type
  // into 0, which entry_kind reads as an ordinary message and which required_int can take. The
  // order matters: the duplicate test below compares with the last entry alone.
  auto query = TRY(Statement::prepare(
      store.image.connection(),
      fmt::format("SELECT j.chat_id, j.message_id, j.deleted, m.date, COALESCE({}, 0), COALESCE({}, 0) FROM ({}) j "
                  "JOIN message m ON m.ROWID = j.message_id ORDER BY j.chat_id, j.message_id, j.deleted",
                  message_column(store, "associated_message_type"), message_column(store, "item_type"), inner)));
  MessageIndex index;
  while (TRY(query.step())) {
    std::int64_t chat_id = TRY(required_int(query, 0));
    std::int64_t message_id = TRY(required_int(query, 1));
    std::int64_t deleted = TRY(required_int(query, 2));
    auto date = TRY(column_int(query, 3));
    std::int64_t associated_type = TRY(required_int(query, 4));
    std::int64_t item_type = TRY(required_int(query, 5));
    // The entry for a chat is made at its first row, so a chat without messages is missing from
    // the index and must be looked up with find.
    auto& entries = index[chat_id];
    // Ordered by deleted last: a message both joins list keeps its plain row.
    if (!entries.empty() && entries.back().message_id == message_id) continue;
    entries.push_back({message_id, date, deleted == 1, entry_kind(associated_type, item_type)});
  }
  return index;
}

// Reactions are counted apart, and events add to no count. A message's date widens the range from
// first to last even when the message is deleted. Ids missing from the index add nothing.
ChatStats chat_stats(const std::vector<std::int64_t>& chat_ids, const MessageIndex& index) {
  ChatStats stats;
  std::unordered_set<std::int64_t> seen;
  // The index already lists a message once per chat, so repeats can come only from several ids,
  // and a single chat needs no set.
  const bool several = chat_ids.size() > 1;
  for (std::int64_t chat_id : chat_ids) {
    auto entries = index.find(chat_id);
    if (entries == index.end()) continue;
    for (const IndexEntry& entry : entries->second) {
      // The first chat in chat_ids that holds a message decides how it counts, its deleted flag
      // included.
      if (several && !seen.insert(entry.message_id).second) continue;
      if (entry.kind == EntryKind::Reaction) ++stats.reactions;
      if (entry.kind != EntryKind::Message) continue;
      ++stats.messages;
      if (entry.deleted) ++stats.deleted;
      // A message without a positive date is still counted above but must not pull first down to
      // 0.
      if (entry.date && *entry.date > 0) {
        stats.first = std::min(stats.first.value_or(*entry.date), *entry.date);
        stats.last = std::max(stats.last.value_or(*entry.date), *entry.date);
      }
    }
  }
  return stats;
}

// The size of the value tells its unit. 700,000,000 is taken as seconds; 1,000,000,000,001 is over
// the limit and splits into 1,000 seconds and 1 nanosecond.
std::optional<UtcTime> apple_time_to_utc(std::int64_t value) {
  if (value <= 0) return std::nullopt;
  std::int64_t seconds = value, nanoseconds = 0;
  if (value > kSecondsUpTo) {
    seconds = value / 1'000'000'000;
    nanoseconds = value % 1'000'000'000;
  }
  // At most 10^12 seconds: adding the offset cannot overflow.
  return UtcTime{std::chrono::sys_seconds{std::chrono::seconds{seconds + kUnixSecondsAt2001}},
                 static_cast<std::uint32_t>(nanoseconds)};
}

// Cards are found by the classified handle, not its raw text, so a handle that gets no kind has no
// contact name. Several cards may share a handle: if their display names are equal the first card
// serves, otherwise no name is given and the participant is marked ambiguous.
Participant participant_for_handle(const Store& store, std::string_view handle) {
  Participant p;
  p.kind = classify_handle(handle, store.own_calling_code);
  if (store.contact_index && p.kind) {
    auto cards = store.contact_index->by_handle.find(*p.kind);
    if (cards != store.contact_index->by_handle.end() && !cards->second.empty()) {
      const auto& list = store.contact_index->cards;
      const Contact& first = list[cards->second.front()];
      bool all_equal = std::all_of(cards->second.begin(), cards->second.end(),
                                   [&](std::size_t at) { return list[at].display_name == first.display_name; });
      if (all_equal) {
        p.contact_name = first.display_name;
        p.given_name = first.given_name;
      } else {
        p.ambiguous = true;
      }
    }
  }
  p.raw = std::string(handle);
  p.display = single_line(display_handle(handle));
  // A handle without a kind still counts as a person; only short codes and sender names do not.
  p.is_person = !(p.kind && (p.kind->variant == HandleKind::Variant::ShortCode ||
                             p.kind->variant == HandleKind::Variant::SenderName));
  return p;
}

std::optional<Participant> participant_for_handle_id(const Store& store, std::int64_t handle_rowid) {
  auto entry = store.handles.find(handle_rowid);
  if (entry == store.handles.end() || entry->second.id.empty()) return std::nullopt;
  return participant_for_handle(store, entry->second.id);
}

// The first member's handle wins over chat_identifier, which serves when there is no member or the
// member's row is not found. A row found with an empty id gives no handle at all, without going
// back to the identifier.
std::optional<std::string> person_handle(const Store& store, const Chat& chat) {
  std::string handle = chat.chat_identifier;
  if (!chat.members.empty()) {
    if (auto entry = store.handles.find(chat.members.front()); entry != store.handles.end()) handle = entry->second.id;
  }
  if (handle.empty()) return std::nullopt;
  return handle;
}

// Exactly one card is required, which is stricter than participant_for_handle: two cards with the
// same name still give no record, as either could be meant.
std::optional<std::int64_t> contact_of_chat(const Store& store, const Chat& chat) {
  if (is_group_chat(chat) || !store.contact_index) return std::nullopt;
  auto handle = person_handle(store, chat);
  if (!handle) return std::nullopt;
  auto kind = classify_handle(*handle, store.own_calling_code);
  if (!kind) return std::nullopt;
  auto cards = store.contact_index->by_handle.find(*kind);
  if (cards == store.contact_index->by_handle.end() || cards->second.size() != 1) return std::nullopt;
  return store.contact_index->cards[cards->second.front()].record_id;
}

// With contacts in use the card's record is preferred and the handle key is the fallback. The
// prefixes keep a record number from ever equalling a handle key.
std::optional<std::string> person_key(const Store& store, const Chat& chat, bool use_contacts) {
  if (is_group_chat(chat)) return std::nullopt;
  if (use_contacts) {
    if (auto record = contact_of_chat(store, chat)) return fmt::format("contact:{}", *record);
  }
  auto handle = person_handle(store, chat);
  if (!handle) return std::nullopt;
  auto kind = classify_handle(*handle, store.own_calling_code);
  if (!kind) return std::nullopt;
  return fmt::format("key:{}", fmt_handle_kind(*kind));
}

// One key per chat in the order given, absent where there is none. Contacts are left out here,
// since resolve_export_chats compares them separately.
std::vector<std::optional<std::string>> handle_keys_of_chats(const Store& store, const std::vector<const Chat*>& chats) {
  std::vector<std::optional<std::string>> keys;
  for (const Chat* chat : chats) keys.push_back(person_key(store, *chat, false));
  return keys;
}

std::vector<std::optional<std::int64_t>> contacts_of_chats(const Store& store, const std::vector<const Chat*>& chats) {
  std::vector<std::optional<std::int64_t>> records;
  for (const Chat* chat : chats) records.push_back(contact_of_chat(store, *chat));
  return records;
}

// The pointers returned point into chats, which must outlive them and not be resized meanwhile.
// They follow the order of chat_ids, and an id given twice is chosen once.
Expected<std::vector<const Chat*>, MessagesError> resolve_export_chats(const Store& store,
                                                                       const std::vector<std::int64_t>& chat_ids,
                                                                       const std::vector<Chat>& chats) {
  if (chat_ids.empty()) return unexpected(MessagesError::refused("No conversation was chosen."));
  std::vector<const Chat*> chosen;
  for (std::int64_t id : chat_ids) {
    auto chat = std::find_if(chats.begin(), chats.end(), [&](const Chat& c) { return c.rowid == id; });
    if (chat == chats.end()) return unexpected(MessagesError::no_such_conversation());
    if (std::find(chosen.begin(), chosen.end(), &*chat) == chosen.end()) chosen.push_back(&*chat);
  }
  // A lone chat has nothing to be matched with, so a group chat or a chat without a usable handle
  // passes here.
  if (chosen.size() < 2) return chosen;
  if (std::any_of(chosen.begin(), chosen.end(), [](const Chat* c) { return is_group_chat(*c); }))
    return unexpected(MessagesError::refused("A group chat is made into a transcript on its own, never with other chats."));

  // An absent value matches nothing, not even another absent one, so two chats of unknown people
  // do not pass as the same person.
  auto all_same = [](const auto& values) {
    return std::all_of(values.begin(), values.end(), [&](const auto& v) { return v && v == values.front(); });
  };
  // Either test must hold for all the chosen chats. The contact test lets one person's two numbers
  // go together when both lead to the same card.
  if (all_same(handle_keys_of_chats(store, chosen)) || all_same(contacts_of_chats(store, chosen))) return chosen;
  return unexpected(MessagesError::refused("Chats of different people are never put into one transcript."));
}

}  // namespace tarnik::messages
