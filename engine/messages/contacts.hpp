// The address book's named cards, and for every phone number and e-mail address on them the cards
// that hold it, keyed by HandleKind so that any written form of a number finds its card. Also the
// two text shapers every name and title goes through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/messages/errors.hpp"
#include "engine/messages/phone.hpp"

struct sqlite3;

namespace tarnik::messages {

struct Contact {
  std::int64_t record_id = 0;
  std::string display_name;  // never empty: something of it shows
  std::string given_name;    // the first name, else the display name
  bool operator==(const Contact&) const = default;
};

struct ContactIndex {
  std::vector<Contact> cards;
  // Positions in `cards`, each once, in the order met.
  std::unordered_map<HandleKind, std::vector<std::size_t>, HandleKindHash> by_handle;
};

Expected<ContactIndex, MessagesError> read_contacts(sqlite3* address_book, std::uint16_t own_calling_code);
std::vector<std::size_t>& add_contact_handle(ContactIndex& index, const HandleKind& kind);

// Trimmed; a UK mobile number "+447xxxxxxxxx" is spaced as "+44 7xxx xxxxxx".
std::string display_handle(std::string_view text);
// Runs of white space and control characters become one space; none at either end.
std::string single_line(std::string_view text);

}  // namespace tarnik::messages
