/*
 * Turns the rows of the open copy into the list of conversations a page shows, narrowed by a
 * search. list_step gets the rows from conversation_rows, which takes them from the open copy or
 * lists them from its store on a blocking task and keeps the result for the next call. list_rows
 * then lowercases the search once, filters the rows and builds one item for each that is left,
 * with GroupIndex telling which groups a person's handles belong to. The matching helpers
 * lowercase only the text they search in, so they need a needle that is already lowercase.
 */
#include "engine/session/listing.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/core/async/blocking.hpp"
#include "engine/core/utf8.hpp"
#include "engine/messages/text.hpp"

namespace tarnik::session {

namespace {

using messages::ConversationRow;

// An empty needle is found in every haystack, so callers that mark matches test for an empty
// needle first.
bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != haystack.npos; }

// Only the ten ASCII digits are kept, in order: "+44 (20) 7946" gives "44207946". Digits of other
// scripts are dropped.
std::string ascii_digits(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  return digits;
}

// The number of characters of `text` that are not white space; an ill-formed sequence counts as
// its U+FFFD.
std::size_t non_space_characters(std::string_view text) {
  std::size_t count = 0;
  for (const core::CodePoint& c : core::code_points(text)) count += !messages::is_unicode_space(c.value);
  return count;
}

// Two parsed handles are equal when variant and text agree, however differently their raw text is
// written. When either has no kind, only the raw text can be compared.
bool same_handle(const messages::Participant& a, const messages::Participant& b) {
  if (!a.kind || !b.kind) return a.raw == b.raw;
  return a.kind->variant == b.kind->variant && a.kind->text == b.kind->text;
}

// The row's participants in member order: those with a contact name first, then by the lowercased
// given name (or display handle), byte by byte; ties keep the row's order.
std::vector<const messages::Participant*> member_order(const ConversationRow& row) {
  // The pointers lead into `row`, so the result must not outlive it.
  std::vector<const messages::Participant*> members;
  for (const auto& p : row.participants) members.push_back(&p);
  auto sort_text = [](const messages::Participant* p) { return messages::lowercase(p->given_name ? *p->given_name : p->display); };
  std::stable_sort(members.begin(), members.end(), [&](const messages::Participant* a, const messages::Participant* b) {
    if (a->contact_name.has_value() != b->contact_name.has_value()) return a->contact_name.has_value();
    return sort_text(a) < sort_text(b);
  });
  return members;
}

// A group is found through its members too, by handle or contact name, even when its title does
// not hold the needle.
bool row_matches(const ConversationRow& row, std::string_view needle) {
  if (needle.empty()) return true;
  if (contains(messages::lowercase(row.title), needle)) return true;
  if (row.subtitle && contains(messages::lowercase(*row.subtitle), needle)) return true;
  return std::any_of(row.participants.begin(), row.participants.end(),
                     [&](const messages::Participant& p) { return handle_matches(p, needle, true); });
}

// Which group rows hold a handle, for every handle of one listing: the same answer as
// groups_of_handle, looked up instead of walking every row for each handle row.
class GroupIndex {
 public:
  explicit GroupIndex(const std::vector<ConversationRow>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].is_group) continue;
      for (const auto& q : rows[i].participants) {
        // Each participant goes in under its raw text, and also in one of two maps by whether it
        // has a kind. These are the cases of same_handle, so a change to that rule must be made
        // here and in groups_of as well.
        by_raw_[q.raw].push_back(i);
        if (q.kind) by_kind_[kind_key(*q.kind)].push_back(i);
        else by_raw_without_kind_[q.raw].push_back(i);
      }
    }
    // One entry per row, so that a row's index also finds its id; rows that are not groups get an
    // empty string to keep the two in step.
    for (const auto& row : rows) ids_.push_back(row.is_group ? page_id(row.chat_rowids) : std::string());
  }

  std::vector<std::string> groups_of(const messages::Participant& handle) const {
    std::vector<std::size_t> rows;
    auto add = [&](const auto& map, const std::string& key) {
      if (auto found = map.find(key); found != map.end()) rows.insert(rows.end(), found->second.begin(), found->second.end());
    };
    // A handle without a kind is compared by raw text with every participant. One with a kind is
    // compared by kind with those that have one, and by raw text only with the rest.
    if (!handle.kind) {
      add(by_raw_, handle.raw);
    } else {
      add(by_kind_, kind_key(*handle.kind));
      add(by_raw_without_kind_, handle.raw);
    }
    // A group can be found more than once, through both maps or through two participants with the
    // same key. Sorting the indexes brings duplicates together for unique and restores the order
    // of the rows, as groups_of_handle gives it.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::vector<std::string> ids;
    for (std::size_t i : rows) ids.push_back(ids_[i]);
    return ids;
  }

 private:
  static std::string kind_key(const messages::HandleKind& kind) {
    // The number before the first colon keeps equal texts of different variants apart.
    return std::to_string(static_cast<int>(kind.variant)) + ":" + kind.text;
  }
  using Rows = std::unordered_map<std::string, std::vector<std::size_t>>;
  Rows by_raw_, by_raw_without_kind_, by_kind_;
  std::vector<std::string> ids_;
};

Conversation person_item(const ConversationRow& row, const GroupIndex& groups, bool contacts, std::string_view needle) {
  Conversation item;
  item.id = page_id(row.chat_rowids);
  item.message_count = row.messages;
  item.first = time_text(row.first);
  item.last = time_text(row.last);
  if (!row.participants.empty()) {
    const messages::Participant& first = row.participants.front();
    item.name = first.contact_name;
    item.handle = first.display;
    // An ambiguous handle counts as being in the contacts although it has no single name to show.
    // Without contacts the field is left as it was made.
    if (contacts) item.in_contacts = first.contact_name.has_value() || first.ambiguous;
  } else {
    item.handle = row.title;
    if (contacts) item.in_contacts = false;
  }
  auto& handles = item.handles.emplace();
  for (const messages::HandleRow& h : row.handle_rows) {
    // `matched` looks at the handle alone, without the contact name, so a search for the person's
    // name marks none of the handles unless the handle's own text holds it too.
    handles.push_back(HandleRow{
        .id = page_id(h.chat_rowids),
        .handle = h.participant.display,
        .services = h.services,
        .message_count = h.messages,
        .first = time_text(h.first),
        .last = time_text(h.last),
        .groups = groups.groups_of(h.participant),
        .matched = !needle.empty() && handle_matches(h.participant, needle, false),
    });
  }
  return item;
}

Conversation group_item(const ConversationRow& row, bool contacts, std::string_view needle) {
  Conversation item;
  item.id = page_id(row.chat_rowids);
  item.is_group = true;
  item.message_count = row.messages;
  item.first = time_text(row.first);
  item.last = time_text(row.last);
  const auto members = member_order(row);
  std::vector<std::string> labels;
  for (const auto* p : members) labels.push_back(contacts && p->given_name ? *p->given_name : p->display);
  // A title that is just the text made from the members' labels is not passed on as a name. The
  // labels must therefore be built in member order and with the same choice of names as that text.
  if (row.title != messages::group_names_text(labels)) item.name = row.title;
  item.handle = members.empty() ? std::string() : members.front()->display;
  auto& participants = item.participants.emplace();
  for (const auto* p : members) participants.push_back(Participant{p->contact_name, p->display});
  auto& matched = item.matched_members.emplace();
  // Members are named as matches only when the title does not explain the match by itself.
  if (!needle.empty() && !contains(messages::lowercase(row.title), needle)) {
    for (const auto& p : row.participants)
      if (handle_matches(p, needle, true)) matched.push_back(p.contact_name ? *p.contact_name : p.display);
  }
  return item;
}

}  // namespace

// Rowids 12 and 7 give "12,7": the order given is kept, so the same rowids in another order make a
// different id.
std::string page_id(std::span<const std::int64_t> chat_rowids) {
  std::string id;
  for (std::size_t i = 0; i < chat_rowids.size(); ++i) {
    if (i) id.push_back(',');
    id += fmt::format("{}", chat_rowids[i]);
  }
  return id;
}

std::string time_text(const std::optional<messages::UtcTime>& time) {
  if (!time) return {};
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day is never negative: one second before the
  // epoch gives 1969-12-31T23:59:59Z.
  const auto day = floor<days>(time->seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{time->seconds - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

bool handle_matches(const messages::Participant& participant, std::string_view needle, bool with_contact_name) {
  if (contains(messages::lowercase(participant.raw), needle) || contains(messages::lowercase(participant.display), needle))
    return true;
  if (with_contact_name && participant.contact_name && contains(messages::lowercase(*participant.contact_name), needle))
    return true;

  // A number typed however the user writes it: its digits, when they are at least four and at least
  // half of what was typed, found among the handle's digits without the leading zeros of a
  // national form.
  const std::string digits = ascii_digits(needle);
  // "(020) 7946" has 7 digits among 9 characters that are not spaces, so it passes both tests and
  // "207946" is looked for, which is found in "+44207946". "annab1234" has 4 digits among 9
  // characters, and 8 is less than 9, so it is not taken as a number.
  if (digits.size() < 4) return false;
  if (2 * digits.size() < non_space_characters(needle)) return false;
  const std::string_view significant = std::string_view(digits).substr(std::min(digits.find_first_not_of('0'), digits.size()));
  return contains(ascii_digits(participant.raw), significant);
}

bool group_has_handle(const ConversationRow& row, const messages::Participant& handle) {
  if (!row.is_group || row.participants.empty()) return false;
  return std::any_of(row.participants.begin(), row.participants.end(),
                     [&](const messages::Participant& q) { return same_handle(q, handle); });
}

std::vector<std::string> groups_of_handle(const std::vector<ConversationRow>& rows, const messages::Participant& handle) {
  std::vector<std::string> ids;
  for (const auto& row : rows)
    if (group_has_handle(row, handle)) ids.push_back(page_id(row.chat_rowids));
  return ids;
}

// The answer follows the order of the rows, not of `ids`. An id must equal a group's whole id, and
// those of persons or unknown rows are dropped.
std::vector<std::string> groups_in_list(const std::vector<ConversationRow>& rows, const std::vector<std::string>& ids) {
  std::vector<std::string> groups;
  for (const auto& row : rows) {
    if (!row.is_group) continue;
    std::string id = page_id(row.chat_rowids);
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) groups.push_back(std::move(id));
  }
  return groups;
}

ConversationList list_rows(const std::vector<ConversationRow>& rows, bool contacts, std::string_view search,
                           bool people_only) {
  ConversationList list;
  list.contact_names = contacts;
  const std::string needle = messages::lowercase(messages::trim_space(search));
  std::optional<GroupIndex> groups;  // made when the first person row matches
  for (const ConversationRow& row : rows) {
    if (people_only && !row.has_person) continue;
    // The total is counted after the people_only filter but before the search, so it tells how
    // many rows there were to search in.
    ++list.total;
    if (!row_matches(row, needle)) continue;
    if (row.is_group) {
      list.items.push_back(group_item(row, contacts, needle));
    } else {
      // The index is built from all rows, so a person's groups include those the search or
      // people_only leaves out of the list.
      if (!groups) groups.emplace(rows);
      list.items.push_back(person_item(row, *groups, contacts, needle));
    }
  }
  return list;
}

Task<Expected<CopyRows, SessionError>> conversation_rows(std::shared_ptr<SessionShared> shared) {
  std::shared_ptr<LockedStore> store;
  CopyRows found;
  {
    // Store, rows and contacts flag are read under one lock, so they belong to the same copy. The
    // block ends before the co_await, so the slot is not locked while the listing runs.
    auto slot = shared->reading.lock();
    auto* opened = slot->state.get<CopyState::Opened>();
    if (!opened) co_return unexpected(SessionError::not_ready());
    store = opened->copy.store;
    found.rows = opened->copy.rows;
    found.contacts = opened->copy.address_book_used;
  }
  if (found.rows) co_return found;

  // The blocking task holds its own reference to the store, so a copy closed meanwhile stays
  // readable until the listing ends.
  auto listing = [store] {
    std::lock_guard hold(store->mutex);
    return messages::list_conversation_rows(store->store);
  };
  auto listed = co_await core::async::run_blocking(std::move(listing));
  // The outer result tells whether the blocking task ran, the inner one whether the listing itself
  // succeeded.
  if (!listed) co_return unexpected(SessionError::other(kListingTaskFailed));
  if (!*listed) co_return unexpected(SessionError::other(kListingFailed));
  found.rows = std::make_shared<const std::vector<messages::ConversationRow>>(std::move(**listed));
  {
    auto slot = shared->reading.lock();
    auto* opened = slot->state.get<CopyState::Opened>();
    // Another copy may have been opened during the listing. The rows are kept only if the slot
    // still holds the store they came from; the caller gets them either way.
    if (opened && opened->copy.store == store) opened->copy.rows = found.rows;
  }
  co_return found;
}

// `search` is taken by value because the coroutine may be suspended before list_rows reads it.
Task<Expected<ConversationList, SessionError>> list_step(std::shared_ptr<SessionShared> shared, std::string search,
                                                         bool people_only) {
  CO_TRY(auto rows, co_await conversation_rows(std::move(shared)));
  co_return list_rows(*rows.rows, rows.contacts, search, people_only);
}

}  // namespace tarnik::session
