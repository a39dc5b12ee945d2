/*
 * Creates the tables the chosen layout leaves in, then turns each card into one ABPerson row
 * followed by one ABMultiValue row for each of its phone numbers and e-mail addresses. The person
 * goes in first because the ROWID that insert returns becomes the record_id of those rows. The
 * layout matters only to the constructor: add_multi_value names record_id and value whatever
 * columns the table was given.
 */
#include "tests/support/address_book.hpp"

#include <array>
#include <string_view>

namespace tarnik::test_support {
namespace {

constexpr std::array<ColumnDef, 5> kPerson = {{{"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                                               {"First", "TEXT"},
                                               {"Last", "TEXT"},
                                               {"Organization", "TEXT"},
                                               {"Nickname", "TEXT"}}};

constexpr std::array<ColumnDef, 3> kMultiValue = {{{"record_id", "INTEGER"}, {"property", "INTEGER"}, {"value", "TEXT"}}};

// For the other layouts the empty result matches no column name, so the constructor keeps all
// three columns.
std::string_view missing_column(AddressBookLayout layout) {
  switch (layout) {
    case AddressBookLayout::MultiValueWithoutRecordId: return "record_id";
    case AddressBookLayout::MultiValueWithoutProperty: return "property";
    case AddressBookLayout::MultiValueWithoutValue: return "value";
    default: return {};
  }
}

}  // namespace

AddressBookBuilder::AddressBookBuilder(AddressBookLayout layout, const DatabaseOptions& options)
    : FixtureDatabase("AddressBook.sqlitedb", options) {
  if (layout != AddressBookLayout::NoPerson) create_table("ABPerson", kPerson);
  if (layout == AddressBookLayout::NoMultiValue) return;
  std::vector<ColumnDef> columns;
  for (const auto& column : kMultiValue)
    if (column.name != missing_column(layout)) columns.push_back(column);
  create_table("ABMultiValue", columns);
}

std::int64_t AddressBookBuilder::add_person(const PersonRow& row) {
  std::vector<SqlColumn> columns;
  // An unset field is left out of the insert instead of being bound, so SQLite stores NULL there,
  // or picks the number itself when it is ROWID.
  auto add = [&](std::string_view name, const auto& value) {
    if (value) columns.push_back({std::string(name), *value});
  };
  add("ROWID", row.rowid);
  add("First", row.first);
  add("Last", row.last);
  add("Organization", row.organization);
  add("Nickname", row.nickname);
  std::int64_t person = insert("ABPerson", columns);
  for (const auto& phone : row.phones)
    add_multi_value({.record_id = person, .property = kPhoneProperty, .value = phone});
  for (const auto& email : row.emails)
    add_multi_value({.record_id = person, .property = kEmailProperty, .value = email});
  return person;
}

std::int64_t AddressBookBuilder::add_multi_value(const MultiValueRow& row) {
  std::vector<SqlColumn> columns = {{"record_id", row.record_id}, {"value", row.value}};
  if (row.property) columns.push_back({"property", *row.property});
  return insert("ABMultiValue", columns);
}

}  // namespace tarnik::test_support
