/*
 * Builds the sorted conversation list from the store's chats and message index. Chats are first
 * grouped by person, where a contact card can join several numbers; a group chat becomes a row
 * directly, while a person's chats are split again by handle and just the handles with some
 * activity go into the row. Stats are taken anew for each set of chat row ids, not summed from
 * smaller rows, so a message joined to two chats of a set counts once. The groups hold pointers
 * into the caller's chat list, which must stay in place until the rows are built.
 */
#include "engine/messages/conversations.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/messages/message_index.hpp"
#include "engine/messages/text.hpp"

namespace tarnik::messages {
namespace {

std::vector<std::int64_t> rowids_of(const std::vector<const Chat*>& chats) {
  std::vector<std::int64_t> ids;
  for (const Chat* chat : chats) ids.push_back(chat->rowid);
  return ids;
}

void add_services(std::vector<std::string>& services, const std::vector<const Chat*>& chats) {
  for (const Chat* chat : chats)
    if (chat->service_name && !contains_text(services, *chat->service_name)) services.push_back(*chat->service_name);
}

// Chats with the same key, keys in order of first appearance, chats in the given order.
template <class KeyOf>
std::vector<std::vector<const Chat*>> group_by_key(const std::vector<const Chat*>& chats, KeyOf key_of) {
  std::vector<std::vector<const Chat*>> groups;
  std::unordered_map<std::string, std::size_t> group_of_key;
  for (const Chat* chat : chats) {
    // The size is read before a group is added, so a new key gets the index of the group made on
    // the next line. A known key keeps its index and the size is ignored.
    auto [at, added] = group_of_key.try_emplace(key_of(*chat), groups.size());
    if (added) groups.emplace_back();
    groups[at->second].push_back(chat);
  }
  return groups;
}

// Larger message count first, then later last time (none after every time), then chat row ids.
template <class Row>
bool row_before(const Row& a, const Row& b) {
  if (a.messages != b.messages) return a.messages > b.messages;
  if (a.last != b.last) {
    // The two differ here, so if one is empty the other is not, and the row that has a time goes
    // first.
    if (!a.last || !b.last) return a.last.has_value();
    return *a.last > *b.last;
  }
  return std::lexicographical_compare(a.chat_rowids.begin(), a.chat_rowids.end(), b.chat_rowids.begin(),
                                      b.chat_rowids.end());
}

template <class Row>
void sort_rows(std::vector<Row>& rows) {
  std::stable_sort(rows.begin(), rows.end(), row_before<Row>);
}

bool contains_id(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Compares byte by byte, a proper prefix first.
bool naming_before(const std::string& a, const std::string& b) { return a < b; }

// Fills title and subtitle from the participants, which must be complete by now: `naming` points
// into row.participants and is sorted apart, so the row keeps its own order.
void name_group_row(ConversationRow& row, const std::vector<const Chat*>& chats, bool contacts_read) {
  std::vector<const Participant*> naming;
  for (const auto& p : row.participants) naming.push_back(&p);
  auto sort_name = [](const Participant* p) { return lowercase(p->given_name ? *p->given_name : p->display); };
  std::stable_sort(naming.begin(), naming.end(), [&](const Participant* a, const Participant* b) {
    // Participants with a contact name come before bare numbers, so the names a title has room for
    // are taken from the contacts first.
    if (a->contact_name.has_value() != b->contact_name.has_value()) return a->contact_name.has_value();
    return naming_before(sort_name(a), sort_name(b));
  });

  // The first chat with a display name decides the title, even if later chats carry other names.
  auto named = std::find_if(chats.begin(), chats.end(), [](const Chat* c) { return c->display_name.has_value(); });
  if (named != chats.end()) {
    row.title = *(*named)->display_name;
  } else {
    std::vector<std::string> names;
    for (const Participant* p : naming) names.push_back(contacts_read && p->given_name ? *p->given_name : p->display);
    row.title = group_names_text(names);
  }

  const std::size_t n = naming.size();
  // The count is one more than the participants: two give "3 people". Without contacts the
  // subtitle shows the first in sorted order instead, as in "+44 7700 900333 and 2 others" for
  // three.
  if (contacts_read) row.subtitle = fmt::format("Group \u00b7 {} people", n + 1);
  else if (n == 0) row.subtitle = "Group";
  else if (n == 1) row.subtitle = fmt::format("Group \u00b7 {}", naming[0]->display);
  else row.subtitle = fmt::format("Group \u00b7 {} and {} other{}", naming[0]->display, n - 1, n - 1 == 1 ? "" : "s");
}

// Names the row after its first participant; with none, the subtitle stays unset. "Not in your
// contacts" needs contacts to have been read, since without them nothing can be said about that.
void name_person_row(ConversationRow& row, bool contacts_read) {
  if (row.participants.empty()) {
    row.title = "Unknown";
    return;
  }
  const Participant& first = row.participants.front();
  if (first.contact_name) {
    row.title = *first.contact_name;
    row.subtitle = first.display;
  } else {
    row.title = first.display;
    if (contacts_read) row.subtitle = "Not in your contacts";
  }
}

}  // namespace

bool contains_text(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// At most two names are written out and the rest counted: five names end in "and 3 others".
std::string group_names_text(const std::vector<std::string>& names) {
  switch (names.size()) {
    case 0: return "Group";
    case 1: return fmt::format("Group: {}", names[0]);
    case 2: return fmt::format("Group: {} and {}", names[0], names[1]);
    case 3: return fmt::format("Group: {}, {} and 1 other", names[0], names[1]);
    default: return fmt::format("Group: {}, {} and {} others", names[0], names[1], names.size() - 2);
  }
}

// Passing false to person_key keeps the numbers of one card apart, where conversation_rows passes
// true to join them. A chat without a key is keyed by its row id and so stays alone.
std::vector<std::vector<const Chat*>> group_chats_by_handle(const Store& store, const std::vector<const Chat*>& chats) {
  return group_by_key(chats, [&](const Chat& chat) {
    return person_key(store, chat, false).value_or(fmt::format("chat:{}", chat.rowid));
  });
}

// Returns nothing for chats without messages, deletions or reactions, or without a handle;
// conversation_rows then leaves those chats out of the row.
std::optional<HandleRow> build_handle_row(const Store& store, const MessageIndex& index,
                                          const std::vector<const Chat*>& chats) {
  HandleRow row;
  row.chat_rowids = rowids_of(chats);
  ChatStats stats = chat_stats(row.chat_rowids, index);
  if (stats.messages == 0 && stats.deleted == 0 && stats.reactions == 0) return std::nullopt;
  std::optional<std::string> handle;
  // The first chat that yields a handle decides, so of "+447700900123" and "07700 900123" the form
  // in the earlier chat is used.
  for (const Chat* chat : chats)
    if ((handle = person_handle(store, *chat))) break;
  if (!handle) return std::nullopt;
  row.participant = participant_for_handle(store, *handle);
  add_services(row.services, chats);
  row.messages = stats.messages;
  row.deleted = stats.deleted;
  row.reactions = stats.reactions;
  if (stats.first) row.first = apple_time_to_utc(*stats.first);
  if (stats.last) row.last = apple_time_to_utc(*stats.last);
  return row;
}

ConversationRow build_conversation_row(const Store& store, const std::vector<const Chat*>& chats,
                                       const MessageIndex& index) {
  ConversationRow row;
  row.chat_rowids = rowids_of(chats);
  for (const Chat* chat : chats) row.chat_guids.push_back(chat->guid);

  std::vector<const Chat*> person_chats;
  for (const Chat* chat : chats)
    if (!is_group_chat(*chat)) person_chats.push_back(chat);
  // One person chat is enough to make this a person row. Group chats among `chats` then still
  // count in stats and services but add no participants.
  const bool from_person_chats = !person_chats.empty();

  std::unordered_set<std::string> taken;
  auto add = [&](const std::string& text) {
    // Compares the exact text, so one number in two written forms gives two participants.
    if (!taken.insert(text).second) return;
    row.participants.push_back(participant_for_handle(store, text));
  };
  for (const Chat* chat : from_person_chats ? person_chats : chats) {
    // The identifier is used only when the member list is empty. A chat whose listed members are
    // all absent from the handle map adds nobody.
    if (from_person_chats && chat->members.empty() && !chat->chat_identifier.empty()) add(chat->chat_identifier);
    for (std::int64_t member : chat->members) {
      auto entry = store.handles.find(member);
      if (entry != store.handles.end() && !entry->second.id.empty()) add(entry->second.id);
    }
  }

  add_services(row.services, chats);
  ChatStats stats = chat_stats(row.chat_rowids, index);
  row.messages = stats.messages;
  row.deleted = stats.deleted;
  row.reactions = stats.reactions;
  if (stats.first) row.first = apple_time_to_utc(*stats.first);
  if (stats.last) row.last = apple_time_to_utc(*stats.last);
  row.is_group = !from_person_chats;
  // A row with no participants counts as having a person; one whose participants are all
  // non-persons does not.
  row.has_person = row.participants.empty() ||
                   std::any_of(row.participants.begin(), row.participants.end(), [](const Participant& p) { return p.is_person; });

  const bool contacts_read = store.contact_index.has_value();
  if (from_person_chats) name_person_row(row, contacts_read);
  else name_group_row(row, chats, contacts_read);
  return row;
}

Expected<std::vector<ConversationRow>, MessagesError> list_conversation_rows(const Store& store) {
  auto chats = TRY(list_chats(store));
  auto index = TRY(index_all_chat_messages(store));
  return conversation_rows(store, chats, index);
}

std::vector<ConversationRow> conversation_rows(const Store& store, const std::vector<Chat>& chats,
                                               const MessageIndex& index) {
  std::vector<const Chat*> all;
  for (const Chat& chat : chats) all.push_back(&chat);
  auto key_groups = group_by_key(all, [&](const Chat& chat) {
    return person_key(store, chat, true).value_or(fmt::format("chat:{}", chat.rowid));
  });

  std::vector<ConversationRow> rows;
  for (const auto& group : key_groups) {
    if (std::any_of(group.begin(), group.end(), [](const Chat* c) { return is_group_chat(*c); })) {
      ConversationRow row = build_conversation_row(store, group, index);
      // A group with just deleted messages or reactions is kept; one with nothing at all is
      // dropped.
      if (row.messages != 0 || row.deleted != 0 || row.reactions != 0) rows.push_back(std::move(row));
      continue;
    }

    std::vector<HandleRow> handle_rows;
    for (const auto& part : group_chats_by_handle(store, group))
      if (auto handle_row = build_handle_row(store, index, part)) handle_rows.push_back(std::move(*handle_row));
    if (handle_rows.empty()) continue;
    // position() below relies on this order to put the participant of the busiest handle first.
    sort_rows(handle_rows);

    std::vector<const Chat*> row_chats;
    // Chats of dropped handles are left out, and the others keep the order of `group`, not of the
    // handle rows. A chat without messages stays if it shares its handle with an active one.
    for (const Chat* chat : group)
      if (std::any_of(handle_rows.begin(), handle_rows.end(),
                      [&](const HandleRow& h) { return contains_id(h.chat_rowids, chat->rowid); }))
        row_chats.push_back(chat);
    ConversationRow row = build_conversation_row(store, row_chats, index);

    // Participants follow their handle rows; those matching none go last.
    auto position = [&](const Participant& p) {
      if (!p.kind) return handle_rows.size();
      for (std::size_t i = 0; i < handle_rows.size(); ++i)
        if (handle_rows[i].participant.kind == p.kind) return i;
      return handle_rows.size();
    };
    // Say the participants are "+447700900123", "07700 900123" and "+447700900124", and the last
    // has the leading handle row. Their positions are 1, 1 and 0, so the last moves to the front
    // and the other two keep their order.
    std::stable_sort(row.participants.begin(), row.participants.end(),
                     [&](const Participant& a, const Participant& b) { return position(a) < position(b); });
    // The subtitle was set from the participant that was first before the sort, so it is set again
    // to match the new first one.
    if (!row.participants.empty() && row.participants.front().contact_name)
      row.subtitle = row.participants.front().display;
    // Moved only now, because position() reads handle_rows during the sort.
    row.handle_rows = std::move(handle_rows);
    rows.push_back(std::move(row));
  }
  sort_rows(rows);
  return rows;
}

}  // namespace tarnik::messages
