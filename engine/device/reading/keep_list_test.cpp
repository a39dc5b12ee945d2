/*
 * Checks the keep-list against a table written out a second time by hand, with fileIDs computed by
 * the sha1sum command instead of the engine's own hashing. The test builds the list without and
 * with contacts, compares the set of item numbers, then looks up each expected row by its key and
 * compares the fields. A changed row therefore has to be changed in both tables.
 */
#include "engine/device/reading/keep_list.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/command.hpp"

namespace tarnik::device {
namespace {

struct Row {
  std::uint8_t item;
  std::optional<std::string_view> domain_path;
  std::string_view key;  // the plain name; for a domain path, its fileID by sha1sum
  std::string_view label;
  KeepKind kind;
};

// Item numbers are spelled out here, while the code under test takes them from row positions, so a
// reordered table shows up as a mismatch.
const Row kExpected[] = {
    {0, "HomeDomain-Library/SMS/sms.db", "", "Messages database", KeepKind::messages},
    {1, "HomeDomain-Library/SMS/sms.db-wal", "", "Messages database (recent changes)", KeepKind::messages},
    {2, "HomeDomain-Library/SMS/sms.db-shm", "", "Messages database (index of changes)", KeepKind::messages},
    {3, "HomeDomain-Library/AddressBook/AddressBook.sqlitedb", "", "Contacts database", KeepKind::contacts},
    {4, "HomeDomain-Library/AddressBook/AddressBook.sqlitedb-wal", "", "Contacts database (recent changes)",
     KeepKind::contacts},
    {5, "HomeDomain-Library/AddressBook/AddressBook.sqlitedb-shm", "", "Contacts database (index of changes)",
     KeepKind::contacts},
    {6, std::nullopt, "Manifest.db", "Backup index (Manifest.db)", KeepKind::index},
    {7, std::nullopt, "Manifest.db-wal", "Backup index (Manifest.db-wal)", KeepKind::index},
    {8, std::nullopt, "Manifest.db-shm", "Backup index (Manifest.db-shm)", KeepKind::index},
    {9, std::nullopt, "Manifest.plist", "Backup index (Manifest.plist)", KeepKind::index},
    {10, std::nullopt, "Status.plist", "Backup status (Status.plist)", KeepKind::index},
};

// The fileID as coreutils' sha1sum computes it from the text's bytes.
std::string sha1sum(std::string_view text) {
  // printf '%s' adds no newline, which would change the hash. The text stands in single quotes for
  // the shell, so it must not contain one.
  std::string out = test_support::command_output("printf '%s' '" + std::string(text) + "' | sha1sum");
  // sha1sum prints the digest, then a file name column; the first 40 characters are the digest
  // alone.
  return out.substr(0, 40);
}

TEST(KeepList, HoldsTheTableWithContactsOnlyWhenAsked) {
  for (bool contacts : {false, true}) {
    SCOPED_TRACE(contacts ? "with contacts" : "without contacts");
    auto list = build_keep_list(contacts);
    // Asserted, not just expected, because the list is dereferenced below.
    ASSERT_TRUE(list);
    std::set<int> items;
    for (const auto& [key, entry] : *list) {
      EXPECT_EQ(key, entry.key);
      items.insert(entry.item);
    }
    // Comparing whole sets catches missing items and unwanted ones, such as contacts entries in
    // the run without them; the row loop below cannot see extras.
    const std::set<int> expected =
        contacts ? std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10} : std::set<int>{0, 1, 2, 6, 7, 8, 9, 10};
    EXPECT_EQ(items, expected);
    for (const Row& row : kExpected) {
      if (row.kind == KeepKind::contacts && !contacts) continue;
      std::string key = row.domain_path ? sha1sum(*row.domain_path) : std::string(row.key);
      auto found = list->find(key);
      // Stops the test before a missing entry is dereferenced.
      ASSERT_NE(found, list->end()) << "item " << int(row.item);
      const KeepEntry& entry = found->second;
      EXPECT_EQ(entry.item, row.item);
      EXPECT_EQ(entry.domain_path, row.domain_path);
      EXPECT_EQ(entry.label, row.label);
      EXPECT_EQ(entry.kind, row.kind);
      if (row.domain_path) {
        // substr leaves shorter output short, so this also shows that the command gave a full
        // digest.
        EXPECT_EQ(key.size(), 40u);
      }
    }
  }
  EXPECT_EQ(keep_kind_name(KeepKind::messages), "messages");
  EXPECT_EQ(keep_kind_name(KeepKind::contacts), "contacts");
  EXPECT_EQ(keep_kind_name(KeepKind::index), "index");
}

}  // namespace
}  // namespace tarnik::device
