// Which of a person's numbers and addresses an export includes, with how many messages each
// brings, and which of the same contact card's were left out, with how many they would have added.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "engine/messages/loader.hpp"

namespace tarnik::messages {
namespace {

// The first chat in the group that has a person's handle decides the participant and later chats
// are not consulted; none comes back when no chat has one.
std::optional<Participant> participant_of_group(const Store& store, const std::vector<const Chat*>& group) {
  for (const Chat* chat : group)
    if (auto handle = person_handle(store, *chat)) return participant_for_handle(store, *handle);
  return std::nullopt;
}

std::vector<std::int64_t> rowids_of(const std::vector<const Chat*>& group) {
  std::vector<std::int64_t> ids;
  for (const Chat* chat : group) ids.push_back(chat->rowid);
  return ids;
}

// Largest message count first; equal counts fall back to comparing the row id lists element by
// element, so {2, 9} comes before {3}.
void sort_shares(std::vector<HandleShare>& shares) {
  std::stable_sort(shares.begin(), shares.end(), [](const HandleShare& a, const HandleShare& b) {
    if (a.message_count != b.message_count) return a.message_count > b.message_count;
    return std::lexicographical_compare(a.chat_rowids.begin(), a.chat_rowids.end(), b.chat_rowids.begin(),
                                        b.chat_rowids.end());
  });
}

// Both ends of the range are inclusive. A message without a usable time passes only when neither
// bound is set, the same rule `within` applies to loaded messages.
bool in_bounds(const std::optional<std::int64_t>& date, const ExportOptions& options) {
  std::optional<UtcTime> time;
  // A zero or negative date counts as no time, not as a moment at the epoch.
  if (date && *date > 0) time = apple_time_to_utc(*date);
  if (!time) return !options.from && !options.to;
  return (!options.from || *time >= *options.from) && (!options.to || *time <= *options.to);
}

// The plain messages a left-out group would have added under the export's own selection rules.
std::uint64_t would_add(const std::vector<const Chat*>& group, const MessageIndex& index, const ExportOptions& options) {
  struct Seen {
    std::optional<std::int64_t> date;
    // Starts true and is ANDed with each listing, so a single plain listing turns it false for
    // good.
    bool deleted_everywhere = true;
  };
  std::vector<std::int64_t> order;
  std::unordered_map<std::int64_t, Seen> seen;
  for (const Chat* chat : group) {
    auto entries = index.find(chat->rowid);
    if (entries == index.end()) continue;
    for (const IndexEntry& entry : entries->second) {
      if (entry.kind != EntryKind::Message) continue;
      // A message listed in several chats of the group is counted once, with the date of its first
      // listing. Listed as deleted in one chat and plain in another, it goes true, then false, and
      // counts even when recently deleted messages are not included.
      auto [at, added] = seen.try_emplace(entry.message_id, Seen{entry.date});
      if (added) order.push_back(entry.message_id);
      at->second.deleted_everywhere = at->second.deleted_everywhere && entry.deleted;
    }
  }
  std::uint64_t count = 0;
  for (std::int64_t id : order) {
    const Seen& s = seen.at(id);
    if ((!s.deleted_everywhere || options.include_recently_deleted) && in_bounds(s.date, options)) ++count;
  }
  return count;
}

}  // namespace

Expected<HandleInclusion, MessagesError> handle_inclusion(const Store& store, const ExportSelection& selection,
                                                          const std::vector<const Chat*>& chosen,
                                                          const std::vector<Chat>& all_chats, bool is_group,
                                                          const std::vector<LoadedMessage>& messages,
                                                          const ExportOptions& options) {
  HandleInclusion inclusion;
  if (is_group) return inclusion;

  for (const auto& group : group_chats_by_handle(store, chosen)) {
    auto participant = participant_of_group(store, group);
    if (!participant) continue;
    HandleShare share{std::move(*participant), rowids_of(group), 0};
    // Counts loaded messages, so the date range and the recently deleted choice have already been
    // applied; a handle left with zero is still listed.
    for (const auto& m : messages)
      if (m.kind == EntryKind::Message &&
          std::find(share.chat_rowids.begin(), share.chat_rowids.end(), m.chat_rowid) != share.chat_rowids.end())
        ++share.message_count;
    inclusion.included.push_back(std::move(share));
  }
  sort_shares(inclusion.included);

  std::optional<std::int64_t> contact;
  // Holds only if every chosen chat has a contact record and all are equal: 5, 5 passes, while 5,
  // none, 5 fails at the second chat and stays failed.
  bool same_contact = !chosen.empty();
  for (const Chat* chat : chosen) {
    auto record = contact_of_chat(store, *chat);
    if (!record || (contact && *contact != *record)) same_contact = false;
    contact = record;
  }
  if (!same_contact) {
    inclusion.merge = MergeKind::SameHandle;
    return inclusion;
  }
  inclusion.merge = MergeKind::SameContact;

  std::vector<const Chat*> candidates;
  std::vector<std::int64_t> candidate_ids;
  for (const Chat& chat : all_chats) {
    bool selected = std::find(selection.chat_rowids.begin(), selection.chat_rowids.end(), chat.rowid) !=
                    selection.chat_rowids.end();
    // `contact` has a value by now, so a chat with no contact record cannot match it.
    if (!selected && contact_of_chat(store, chat) == contact) {
      candidates.push_back(&chat);
      candidate_ids.push_back(chat.rowid);
    }
  }
  if (candidates.empty()) return inclusion;

  auto index = TRY(index_chat_messages(store, candidate_ids));
  for (const auto& group : group_chats_by_handle(store, candidates)) {
    ChatStats stats = chat_stats(rowids_of(group), index);
    // Handles with nothing to show are dropped, but one with only reactions, or only messages
    // outside the range, stays with a count of 0.
    if (stats.messages == 0 && stats.deleted == 0 && stats.reactions == 0) continue;
    auto participant = participant_of_group(store, group);
    if (!participant) continue;
    inclusion.left_out.push_back({std::move(*participant), rowids_of(group), would_add(group, index, options)});
  }
  sort_shares(inclusion.left_out);
  return inclusion;
}

}  // namespace tarnik::messages
