/*
 * Turns an SQLite address book into an index of named cards and of the phone numbers and e-mail
 * addresses on them. Cards are read first, and each one kept gets a position in `cards`; the
 * second query then files handles under those positions, through a lookup by record id that lives
 * only during the call. Names pass through single_line, so a line break stored in a card can't
 * reach a title.
 */
#include "engine/messages/contacts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/core/utf8.hpp"
#include "engine/messages/image.hpp"
#include "engine/messages/text.hpp"

namespace tarnik::messages {
namespace {

// A name column: NULL, anything that is not text and a text with nothing visible count as empty.
std::string name_at(const Statement& row, int index) {
  auto text = column_text(row, index);
  if (!text || !*text || !has_visible_character(**text)) return {};
  return single_line(**text);
}

}  // namespace

std::string single_line(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (const core::CodePoint& c : core::code_points(text)) {
    if (is_unicode_space(c.value) || is_control(c.value)) {
      // White space is only noted here and written once a later character follows, so none is left
      // at the end. While `out` is empty nothing is noted, so none leads.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    if (c.valid) out.append(text.substr(c.offset, c.size));
    else core::append_utf8(out, c.value);
  }
  return out;
}

std::string display_handle(std::string_view text) {
  std::string trimmed = trim_space(text);
  std::string_view t = trimmed;
  // Thirteen bytes are "+447" and nine digits: "+447700900123" gives "700" from offset 4 and
  // "900123" from offset 7, so "+44 7700 900123". Anything else comes back trimmed but unspaced.
  if (t.size() == 13 && t.starts_with("+447") &&
      std::all_of(t.begin() + 4, t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fmt::format("+44 7{} {}", t.substr(4, 3), t.substr(7));
  return trimmed;
}

// Asking for a new kind creates its empty list, so a caller that then adds nothing still leaves an
// entry.
std::vector<std::size_t>& add_contact_handle(ContactIndex& index, const HandleKind& kind) {
  return index.by_handle[kind];
}

Expected<ContactIndex, MessagesError> read_contacts(sqlite3* db, std::uint16_t own_calling_code) {
  bool has_person = TRY(table_exists(db, "ABPerson"));
  bool has_multi_value = false;
  if (has_person) has_multi_value = TRY(table_exists(db, "ABMultiValue"));
  if (!has_person || !has_multi_value)
    return unexpected(MessagesError::unknown_layout("the Contacts database has no ABPerson or ABMultiValue table"));

  auto person_columns = TRY(table_columns(db, "ABPerson"));
  // A missing name column is selected as NULL, so the column numbers 1 to 4 used below stay the
  // same for every layout.
  auto optional = [&](const char* column) {
    return has_column(person_columns, column) ? fmt::format("\"{}\"", column) : std::string("NULL");
  };
  auto people = TRY(Statement::prepare(db, fmt::format("SELECT ROWID, {}, {}, {}, {} FROM ABPerson", optional("First"),
                                                       optional("Last"), optional("Organization"), optional("Nickname"))));
  ContactIndex index;
  std::unordered_map<std::int64_t, std::size_t> position_of_record;
  while (TRY(people.step())) {
    auto record = TRY(column_int(people, 0));
    if (!record) return unexpected(MessagesError::unreadable("a card has no row id"));
    std::string first = name_at(people, 1), last = name_at(people, 2);
    // With one part empty, single_line drops the spare space: "" and "Lee" give "Lee".
    std::string name = single_line(fmt::format("{} {}", first, last));
    if (name.empty()) name = name_at(people, 3);
    if (name.empty()) name = name_at(people, 4);
    // A card without a name gets no position, so the second query skips its numbers too.
    if (name.empty()) continue;
    position_of_record[*record] = index.cards.size();
    index.cards.push_back(Contact{*record, name, first.empty() ? name : first});
  }

  auto multi_value_columns = TRY(table_columns(db, "ABMultiValue"));
  for (const char* column : {"record_id", "property", "value"})
    if (!has_column(multi_value_columns, column))
      return unexpected(MessagesError::unknown_layout(fmt::format("ABMultiValue.{} is missing", column)));

  // Properties 3 and 4 hold the phone numbers and the e-mail addresses.
  auto values = TRY(Statement::prepare(
      db, "SELECT record_id, value FROM ABMultiValue WHERE property IN (3, 4) AND value IS NOT NULL"));
  while (TRY(values.step())) {
    auto record = TRY(column_int(values, 0));
    if (!record) return unexpected(MessagesError::unreadable("a number or address has no card"));
    auto value = column_text(values, 1);
    if (!value || !*value) continue;
    auto position = position_of_record.find(*record);
    if (position == position_of_record.end()) continue;
    auto kind = classify_handle(**value, own_calling_code);
    if (!kind) continue;
    auto& cards = add_contact_handle(index, *kind);
    // Two written forms of one number on a card classify to the same kind, so the position may
    // already be listed.
    if (std::find(cards.begin(), cards.end(), position->second) == cards.end()) cards.push_back(position->second);
  }
  return index;
}

}  // namespace tarnik::messages
