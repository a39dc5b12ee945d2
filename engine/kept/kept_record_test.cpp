/*
 * Checks the kept record in both directions. One test writes a sample, reads it back and looks at
 * the order of its keys; the other decodes a valid record, changes one thing, encodes it again and
 * expects a fixed error. The sample feeds both tests, so its values and its unset fields matter to
 * each of them.
 */
#include "engine/kept/kept_record.hpp"

#include <gtest/gtest.h>

#include "engine/core/plist/plist.hpp"
#include "tests/support/expected.hpp"

namespace tarnik::kept {
namespace {

namespace plist = core::plist;
using test_support::error_of;

// Several facts are left unset on purpose of the comparison: they have to come back as nullopt,
// not as empty strings or zeros.
KeptRecord sample() {
  KeptRecord r;
  // Ends in 123 milliseconds, so a time cut to whole seconds would not compare equal.
  r.read_at = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(1704463402123));
  r.reading_seconds = 321;
  r.udid = "00008110-000A1234ABCD801E";
  r.contacts = true;
  r.facts.product_type = "iPhone14,5";
  r.facts.locale = "en_GB";
  // 2^64 - 1, the largest value of the type; a trip through a signed number would lose it.
  r.facts.used_bytes = 18446744073709551615u;
  r.trust_host_id = "HOST";
  return r;
}

TEST(KeptRecord, WrittenAndReadBack) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0xAB);
  auto bytes = write_kept_record(sample(), std::span<const std::uint8_t>(key));
  ASSERT_TRUE(bytes) << bytes.error().text();
  auto back = read_kept_record(bytes->span());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->record.read_at, sample().read_at);
  EXPECT_EQ(back->record.reading_seconds, 321u);
  EXPECT_EQ(back->record.udid, sample().udid);
  EXPECT_TRUE(back->record.contacts);
  EXPECT_EQ(back->record.facts, sample().facts);
  EXPECT_EQ(back->record.facts.has_backup_password, std::nullopt);  // unknown stays unknown
  EXPECT_EQ(back->record.trust_host_id, "HOST");
  ASSERT_TRUE(back->apple_key);
  EXPECT_EQ(back->apple_key->size(), 32u);

  // Keys in the written order; an empty host id reads back as none.
  auto value = plist::read(bytes->span()).value();
  std::vector<std::string> keys;
  for (const auto& e : *value.dictionary()) keys.push_back(e.key);
  // Lists the top level alone; the facts sit inside their own dictionary. The table in the next
  // test removes UDID by its position here, 4 counting from 0.
  EXPECT_EQ(keys, (std::vector<std::string>{"Format", "Version", "ReadAtMillis", "ReadingSeconds", "UDID", "Contacts",
                                            "Facts", "TrustMadeHostID", "AppleKey"}));
  // The empty text is set, so the writer does store the key; it is the reader that turns it into
  // none.
  KeptRecord empty_host = sample();
  empty_host.trust_host_id = "";
  auto again = read_kept_record(write_kept_record(empty_host, std::nullopt).value().span()).value();
  EXPECT_EQ(again.record.trust_host_id, std::nullopt);
  EXPECT_FALSE(again.apple_key);
}

TEST(KeptRecord, RefusedRecords) {
  // Returns the encoded bytes by value, so the table below owns them for as long as the spans made
  // from them are in use.
  auto with = [](const std::function<void(plist::Dictionary&)>& change) {
    auto bytes = write_kept_record(sample(), std::nullopt).value();
    auto value = plist::read(bytes.span()).value();
    change(*value.dictionary());
    return *plist::write_binary(value);
  };
  // Each case breaks a single rule of an otherwise valid record. 2^63 is one more than the largest
  // signed 64-bit number, so it gives no reading time. The sample is written without an Apple key,
  // so both AppleKey cases add one: 31 bytes of data, and a string.
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {with([](auto& d) { d.set("Version", 2); }), "a record of another version"},
      {with([](auto& d) { d.set("Format", "other"); }), "not a kept copy's record"},
      {with([](auto& d) { d.entries().erase(d.entries().begin() + 4); }), "the record names no iPhone"},
      {with([](auto& d) { d.set("UDID", ""); }), "the record names no iPhone"},
      {with([](auto& d) { d.set("ReadAtMillis", std::uint64_t{1} << 63); }), "the record has no reading time"},
      {with([](auto& d) { d.set("AppleKey", plist::Data(31, 1)); }), "the record's Apple key is not 32 bytes"},
      {with([](auto& d) { d.set("AppleKey", "key"); }), "the record's Apple key is not data"},
      {*plist::write_binary(plist::Value(plist::Array{})), "the record is not a dictionary"},
  };
  for (const auto& [bytes, text] : cases) {
    auto read = read_kept_record(bytes);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().kind(), core::IoError::Kind::InvalidData);
    EXPECT_EQ(read.error().text(), text);
  }
  // Checks just the beginning, because the parser's own message follows it.
  EXPECT_TRUE(error_of(read_kept_record(std::vector<std::uint8_t>{'x'})).text().starts_with("the record is not a property list: "));

  // No facts, or facts of another type, or a reading time before 1970: all open.
  auto no_facts = read_kept_record(with([](auto& d) { d.set("Facts", 5); }));
  // Facts is the integer 5 here: a wrong type costs the facts but not the record, unlike a wrong
  // type for the Apple key.
  ASSERT_TRUE(no_facts);
  EXPECT_EQ(no_facts->record.facts, RecordFacts{});
  auto before_1970 = read_kept_record(with([](auto& d) { d.set("ReadAtMillis", -1); }));
  ASSERT_TRUE(before_1970);
  EXPECT_EQ(before_1970->record.read_at.time_since_epoch().count(), -1);
}

}  // namespace
}  // namespace tarnik::kept
