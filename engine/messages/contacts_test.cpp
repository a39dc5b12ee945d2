/*
 * Checks the address book reader and the two text shapers against built address books and tables
 * of input and expected output. read_book turns a builder's bytes into an open image and reads it,
 * so each test states just the rows or the layout it needs. Expected handle lists hold positions
 * in `cards`, so they depend on the order in which people are added and on nameless cards being
 * left out.
 */
#include "engine/messages/contacts.hpp"

#include <gtest/gtest.h>

#include "engine/messages/image.hpp"
#include "tests/support/address_book.hpp"

namespace tarnik::messages {
namespace {

using test_support::AddressBookBuilder;
using test_support::AddressBookLayout;

// The image is local and goes when this returns, so the index handed back must not refer to it.
// The calling code 44 is what lets "07700 900123" match "+447700900123".
Expected<ContactIndex, MessagesError> read_book(test_support::AddressBookBuilder& builder, std::uint16_t own = 44) {
  auto image = open_image(builder.bytes());
  if (!image) return unexpected(image.error());
  return read_contacts(image->connection(), own);
}

TEST(ReadContacts, NamesAndHandles) {
  AddressBookBuilder book;
  std::int64_t ann = book.add_person({.first = "Ann", .last = "Lee", .phones = {"+44 7700 900123", "07700 900123"},
                                      .emails = {"Ann@Example.com"}});
  std::int64_t lee = book.add_person({.last = "Lee"});
  std::int64_t org = book.add_person({.organization = "Bank  plc", .phones = {"12345"}});
  std::int64_t nick = book.add_person({.nickname = "Bo"});
  // A number but no name: this card takes no position, so the card added next is at 4, not 5.
  std::int64_t nameless = book.add_person({.phones = {"+15550000000"}});
  std::int64_t lines = book.add_person({.first = "Cy\n  Jo", .phones = {"+447700900123"}});
  book.add_multi_value({.record_id = ann, .property = 3, .value = test_support::Bytes{1, 2}});  // not text: skipped
  book.add_multi_value({.record_id = ann, .property = 5, .value = std::string("+33612345678")});  // not a number or address
  book.add_multi_value({.record_id = 999, .property = 3, .value = std::string("+33612345678")});  // no such card
  book.add_multi_value({.record_id = nick, .property = 3, .value = std::string(" ")});            // no kind

  auto index = read_book(book);
  ASSERT_TRUE(index) << index.error().text();
  const std::vector<Contact> cards = {
      {ann, "Ann Lee", "Ann"}, {lee, "Lee", "Lee"}, {org, "Bank plc", "Bank plc"}, {nick, "Bo", "Bo"},
      {lines, "Cy Jo", "Cy Jo"}};
  EXPECT_EQ(index->cards, cards);
  (void)nameless;

  using V = HandleKind::Variant;
  // One number written two ways lists its card once; the other card holding it comes after.
  EXPECT_EQ(index->by_handle.at({V::Phone, "+447700900123"}), (std::vector<std::size_t>{0, 4}));
  EXPECT_EQ(index->by_handle.at({V::Email, "ann@example.com"}), (std::vector<std::size_t>{0}));
  EXPECT_EQ(index->by_handle.at({V::ShortCode, "12345"}), (std::vector<std::size_t>{2}));
  // The nameless card's number has no entry at all. The +33 number has none either, since one of
  // its rows has another property and the other an unknown record id.
  EXPECT_FALSE(index->by_handle.contains({V::Phone, "+15550000000"}));
  EXPECT_FALSE(index->by_handle.contains({V::Phone, "+33612345678"}));
}

TEST(ReadContacts, LayoutErrors) {
  // Either missing table gives the same text, since both are tested in one condition.
  const std::pair<AddressBookLayout, std::string> cases[] = {
      {AddressBookLayout::NoPerson, "the Contacts database has no ABPerson or ABMultiValue table"},
      {AddressBookLayout::NoMultiValue, "the Contacts database has no ABPerson or ABMultiValue table"},
      {AddressBookLayout::MultiValueWithoutRecordId, "ABMultiValue.record_id is missing"},
      {AddressBookLayout::MultiValueWithoutProperty, "ABMultiValue.property is missing"},
      {AddressBookLayout::MultiValueWithoutValue, "ABMultiValue.value is missing"},
  };
  for (const auto& [layout, detail] : cases) {
    AddressBookBuilder book(layout);
    auto index = read_book(book);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind(), MessagesError::Kind::UnknownLayout);
    EXPECT_EQ(index.error().detail(), detail);
  }
}

TEST(TextShapers, DisplayHandleAndSingleLine) {
  // The near misses each break one condition: "+447700 90012" has the right 13 bytes but a space
  // among the digits, "+4477009001234" has 14 bytes and "+447700a00123" holds a letter.
  const std::pair<std::string, std::string> handles[] = {
      {" +447700900123 ", "+44 7700 900123"},
      {"+447700 90012", "+447700 90012"},
      {"+4477009001234", "+4477009001234"},
      {"+447700a00123", "+447700a00123"},
      {"\u00a0ann@b.c\n", "ann@b.c"},
  };
  for (const auto& [in, out] : handles) EXPECT_EQ(display_handle(in), out) << in;

  // U+200B counts as neither white space nor control, so it stays. Literals are split before "b"
  // because a hex escape would take the b as another digit.
  const std::pair<std::string, std::string> lines[] = {
      {"  a \n\t b  ", "a b"},
      {"a\u2028\u00a0\u3000b", "a b"},
      {"a\x01\x7f" "b", "a b"},
      {"a\xc2\x85\xc2\x9f" "b", "a b"},  // U+0085 and U+009F
      {"\u200bzero width stays\u200b", "\u200bzero width stays\u200b"},
      {"", ""},
      {" \n ", ""},
  };
  for (const auto& [in, out] : lines) EXPECT_EQ(single_line(in), out) << ::testing::PrintToString(in);
}

}  // namespace
}  // namespace tarnik::messages
