// Builds a phone's address book (AddressBook.sqlitedb) for tests, with real SQLite: the cards in
// ABPerson and their phone numbers and e-mail addresses in ABMultiValue. As with the messages
// builder, unset fields are NULL and helpers return the new ROWID; the broken layouts let tests
// check that a reader refuses them.
//
//   AddressBookBuilder book;
//   book.add_person({.first = "Ann", .last = "Lee", .phones = {"+447700900123"}});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixture_database.hpp"

namespace tarnik::test_support {

enum class AddressBookLayout {
  Full,
  NoPerson,                   // no ABPerson table
  NoMultiValue,               // no ABMultiValue table
  MultiValueWithoutRecordId,  // ABMultiValue lacks record_id
  MultiValueWithoutProperty,  // ABMultiValue lacks property
  MultiValueWithoutValue,     // ABMultiValue lacks value
};

// ABMultiValue.property of the values a reader looks up.
inline constexpr std::int64_t kPhoneProperty = 3;
inline constexpr std::int64_t kEmailProperty = 4;

struct PersonRow {
  std::optional<std::int64_t> rowid;
  std::optional<std::string> first;
  std::optional<std::string> last;
  std::optional<std::string> organization;
  std::optional<std::string> nickname;
  // Each added as an ABMultiValue row of the card, in this order.
  std::vector<std::string> phones;
  std::vector<std::string> emails;
};

struct MultiValueRow {
  std::int64_t record_id = 0;  // ABPerson ROWID
  std::optional<std::int64_t> property;
  SqlValue value;  // normally text; other storage classes for odd rows
};

class AddressBookBuilder : public FixtureDatabase {
 public:
  explicit AddressBookBuilder(AddressBookLayout layout = AddressBookLayout::Full,
                              const DatabaseOptions& options = {});

  std::int64_t add_person(const PersonRow& row);
  std::int64_t add_multi_value(const MultiValueRow& row);
};

}  // namespace tarnik::test_support
