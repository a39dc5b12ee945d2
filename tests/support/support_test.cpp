// The fixture builders checked through SQLite itself: what they write must open as a database with
// the tables and values the tests built on them expect.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/address_book.hpp"
#include "tests/support/messages_db.hpp"

namespace tarnik::test_support {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// A connection to a copy of the bytes (sqlite3_deserialize) or to a file.
class Reader {
 public:
  // The connection is opened on an empty in-memory database first, because sqlite3_deserialize
  // swaps the content of a connection that is already open. The caller's bytes are left as they
  // were, since the header change below is made on a copy.
  explicit Reader(const Bytes& image) {
    open(":memory:");
    // An image has no -shm beside it: read a WAL-mode header as a rollback-journal one.
    Bytes legacy = image;
    // In an SQLite header, byte 18 is the write version and byte 19 the read version: 2 means WAL,
    // 1 a rollback journal. The size test comes first so that a shorter image is not indexed past
    // its end.
    if (legacy.size() > 19 && legacy[18] == 2 && legacy[19] == 2) legacy[18] = legacy[19] = 1;
    // The buffer must come from SQLite's own allocator: with FREEONCLOSE the connection takes it
    // over and frees it itself, so nothing here may free it, even when the call fails.
    auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(legacy.size()));
    std::copy(legacy.begin(), legacy.end(), copy);
    int rc = sqlite3_deserialize(db_, "main", copy, legacy.size(), legacy.size(),
                                 SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  explicit Reader(const fs::path& file) { open(file.c_str()); }
  ~Reader() { sqlite3_close(db_); }

  // Every row, each value as text, NULL as "NULL".
  Rows rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    Rows out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto& row = out.emplace_back();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // SQLite owns this text and may drop it at the next step or finalize, so it is copied into
        // the row at once. The copy ends at the first zero byte: a blob holding one zero byte
        // reads as an empty string, not as "NULL".
        auto* text = sqlite3_column_text(stmt, i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // The first value of each row, in the order the query gives them; a query without rows gives an
  // empty list.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    for (auto& row : rows(sql)) out.push_back(row.at(0));
    return out;
  }

  // Table name -> its columns in order, without SQLite's own tables.
  std::map<std::string, std::vector<std::string>> schema() {
    std::map<std::string, std::vector<std::string>> out;
    // The table name is pasted between single quotes, so this suits fixture tables whose names
    // hold no quote.
    for (const auto& table : column("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"))
      out[table] = column("SELECT name FROM pragma_table_info('" + table + "')");
    return out;
  }

 private:
  void open(const char* name) {
    // Without SQLITE_OPEN_CREATE a missing file is an error here, instead of a new empty database
    // that would fail later with a less clear message.
    if (sqlite3_open_v2(name, &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
};

// The map is sorted by name, so the result is alphabetical whatever order the tables were created
// in.
std::vector<std::string> keys(const std::map<std::string, std::vector<std::string>>& schema) {
  std::vector<std::string> out;
  for (const auto& [name, columns] : schema) out.push_back(name);
  return out;
}

TEST(MessagesDbBuilder, LayoutsHaveTheirTables) {
  // Must stay in alphabetical order, since it is compared as a list with what keys() returns.
  const std::vector<std::string> all = {"attachment",
                                        "chat",
                                        "chat_handle_join",
                                        "chat_message_join",
                                        "chat_recoverable_message_join",
                                        "handle",
                                        "message",
                                        "message_attachment_join",
                                        "recoverable_message_part"};
  std::vector<std::string> no_recently_deleted = all;
  std::erase(no_recently_deleted, "chat_recoverable_message_join");

  EXPECT_EQ(keys(Reader(MessagesDbBuilder(MessagesLayout::Full).bytes()).schema()), all);
  EXPECT_EQ(keys(Reader(MessagesDbBuilder(MessagesLayout::NoRecentlyDeleted).bytes()).schema()),
            no_recently_deleted);

  // The whole map is compared, so an extra table, an extra column or another column order fails as
  // well as a missing one.
  std::map<std::string, std::vector<std::string>> required = {
      {"message", {"ROWID", "guid", "handle_id", "is_from_me", "date"}},
      {"chat", {"ROWID", "guid", "chat_identifier"}},
      {"handle", {"ROWID", "id"}},
      {"chat_message_join", {"chat_id", "message_id"}},
      {"chat_handle_join", {"chat_id", "handle_id"}},
  };
  EXPECT_EQ(Reader(MessagesDbBuilder(MessagesLayout::RequiredOnly).bytes()).schema(), required);
}

// Sets every field of every helper. In the full layout no column may then be NULL: a helper that
// names a column wrongly would otherwise drop its value silently.
void fill(MessagesDbBuilder& db) {
  // The ids returned here tie the rows together: the handle becomes the chat's member and the
  // message's sender, and chat and message are named again by the attachment and the recoverable
  // part. An empty string or a zero still counts as a value, so such a column does not read as
  // NULL.
  auto handle = db.add_handle({.id = "+447700900123", .service = "SMS"});
  auto chat = db.add_chat({.guid = "SMS;-;+447700900123",
                           .chat_identifier = "+447700900123",
                           .service_name = "SMS",
                           .display_name = "Ann",
                           .style = 45,
                           .members = {handle}});
  auto message = db.add_message({.guid = "M1",
                                 .in_chat = chat,
                                 .text = "Hi",
                                 .attributed_body = Bytes{4, 11},
                                 .handle_id = handle,
                                 .is_from_me = 0,
                                 .date = 700000000000000000,
                                 .date_read = 1,
                                 .date_delivered = 2,
                                 .date_edited = 3,
                                 .date_retracted = 4,
                                 .date_played = 5,
                                 .service = "SMS",
                                 .error = 0,
                                 .is_delivered = 1,
                                 .is_read = 1,
                                 .is_sent = 1,
                                 .is_audio_message = 0,
                                 .is_played = 0,
                                 .item_type = 0,
                                 .group_action_type = 0,
                                 .group_title = "",
                                 .other_handle = 0,
                                 .associated_message_guid = "p:0/M0",
                                 .associated_message_type = 0,
                                 .associated_message_emoji = "",
                                 .thread_originator_guid = "M0",
                                 .thread_originator_part = "0:0:2",
                                 .message_summary_info = Bytes{'b', 'p'},
                                 .subject = "",
                                 .expressive_send_style_id = "",
                                 .balloon_bundle_id = ""});
  // This layout has no attachment or recoverable tables, and add_attachment throws there, so the
  // fixture ends with the message.
  if (db.layout() == MessagesLayout::RequiredOnly) return;
  db.add_attachment({.guid = "A1",
                     .of_message = message,
                     .filename = "~/Library/SMS/Attachments/ab/12/IMG_0001.HEIC",
                     .transfer_name = "IMG_0001.HEIC",
                     .mime_type = "image/heic",
                     .uti = "public.heic",
                     .total_bytes = 1024,
                     .is_sticker = 0,
                     .hide_attachment = 0});
  // Only the full layout has chat_recoverable_message_join; the recoverable part below goes into a
  // table that NoRecentlyDeleted has too.
  if (db.layout() == MessagesLayout::Full)
    db.join_recently_deleted({.chat_id = chat, .message_id = message, .delete_date = 6});
  db.add_recoverable_part({.chat_id = chat, .message_id = message, .part_index = 0, .part_text = Bytes{0}});
}

TEST(MessagesDbBuilder, HelpersFillEveryColumn) {
  MessagesDbBuilder db;
  fill(db);
  Reader reader(db.bytes());
  for (const auto& [table, columns] : reader.schema()) {
    auto rows = reader.rows("SELECT * FROM " + table);
    // A table that no helper filled would pass the loop below without a single check, so empty
    // tables are refused first.
    ASSERT_FALSE(rows.empty()) << table;
    for (const auto& row : rows)
      for (std::size_t i = 0; i < row.size(); ++i) EXPECT_NE(row[i], "NULL") << table << "." << columns[i];
  }
  // Rows read everything as text, so the storage type has to be asked of SQLite: the part's Bytes
  // must arrive as a blob.
  EXPECT_EQ(reader.column("SELECT typeof(part_text) FROM recoverable_message_part"),
            std::vector<std::string>{"blob"});
  // fill() makes no call of its own for this join: giving the message in_chat is what writes the
  // row, and the message's date is repeated in message_date.
  EXPECT_EQ(reader.rows("SELECT chat_id, message_id, message_date FROM chat_message_join"),
            (Rows{{"1", "1", "700000000000000000"}}));
}

TEST(MessagesDbBuilder, OneFixtureFitsEveryLayoutAndUnsetFieldsAreNull) {
  MessagesDbBuilder required(MessagesLayout::RequiredOnly);
  fill(required);
  // Adding a whole row to a table the layout lacks is an error, whereas fill() above sets message
  // fields that this layout has no columns for and they are passed over.
  EXPECT_THROW(required.add_attachment({.guid = "A2"}), std::runtime_error);

  MessagesDbBuilder older(MessagesLayout::NoRecentlyDeleted);
  fill(older);
  EXPECT_THROW(older.join_recently_deleted({.chat_id = 1, .message_id = 1}), std::runtime_error);

  // A rowid given by the caller is used as it is and returned, so 40 is taken although the only
  // earlier message has id 1.
  auto id = older.add_message({.rowid = 40, .guid = "M2"});
  EXPECT_EQ(id, 40);
  // The type of the value decides how it is stored: a std::string goes in as text even in a column
  // that otherwise gets Bytes, which the typeof below confirms.
  older.update("message", id, {{"attributedBody", std::string("plain")}, {"date", 7}});
  EXPECT_EQ(Reader(older.bytes()).rows("SELECT text, is_from_me, typeof(attributedBody), date FROM message WHERE ROWID = 40"),
            (Rows{{"NULL", "NULL", "text", "7"}}));
  // There is no message 41. An update that matches no row throws, so a test cannot go on with a
  // change that was never made.
  EXPECT_THROW(older.update("message", 41, {{"date", 7}}), std::runtime_error);
}

TEST(MessagesDbBuilder, AppleDatesCountNanosecondsFrom2001) {
  using namespace std::chrono;
  // One second after the start of 2001 is 1,000,000,000 ns. As a static_assert this also requires
  // apple_date to work at compile time.
  static_assert(apple_date(sys_days{2001y / 1 / 1} + 1s) == 1'000'000'000);
  // From 2001-01-01 to 2024-01-03 there are 8402 days, or 725,932,800 s; 18 h 40 min add 67,200 s,
  // which makes 726,000,000 s, and the 123,456,789 ns follow as the last nine digits.
  static_assert(apple_date(sys_days{2024y / 1 / 3} + 18h + 40min + 123456789ns) == 726'000'000'123'456'789);
}

TEST(FixtureDatabase, PageSizeIsSetBeforeTheFirstTable) {
  // The page size is a big-endian number in header bytes 16 and 17: 512 is stored as 2 and 0, and
  // 2 << 8 | 0 gives 512 again.
  auto page_size = [](const Bytes& image) { return image.at(16) << 8 | image.at(17); };
  EXPECT_EQ(page_size(MessagesDbBuilder(MessagesLayout::Full, {.page_size = 512}).bytes()), 512);
  // 65536 does not fit the two header bytes and is written as 1.
  EXPECT_EQ(page_size(MessagesDbBuilder(MessagesLayout::Full, {.page_size = 65536}).bytes()), 1);
  // SQLite cannot change the page size once a database is in WAL mode, so this also shows that the
  // size is set before the switch.
  EXPECT_EQ(page_size(AddressBookBuilder(AddressBookLayout::Full, {.page_size = 1024, .wal = true}).bytes()), 1024);
  // SQLite takes only powers of two from 512 to 65536 and quietly ignores other sizes. 1000 is no
  // power of two and 256 is too small, so the builder has to refuse both itself.
  EXPECT_THROW(MessagesDbBuilder(MessagesLayout::Full, {.page_size = 1000}), std::invalid_argument);
  EXPECT_THROW(MessagesDbBuilder(MessagesLayout::Full, {.page_size = 256}), std::invalid_argument);
}

TEST(FixtureDatabase, WalSnapshotHoldsTheChangesAfterWalModeWasSet) {
  // Declared outside the block so that the path is still known after the builder is gone, when its
  // folder must have been removed.
  fs::path folder;
  {
    MessagesDbBuilder db;
    folder = db.path().parent_path();
    db.add_handle({.id = "before"});
    // From here on new changes go to the log and not to the database file, which is what separates
    // "before" from "after" in the checks below.
    db.start_wal();
    db.add_handle({.id = "after"});
    auto snapshot = db.wal_snapshot();
    ASSERT_FALSE(snapshot.wal.empty());
    EXPECT_EQ(snapshot.database.at(18), 2) << "header marks WAL mode";

    MessagesDbBuilder scratch;  // only for its private folder
    fs::path alone = scratch.path().parent_path() / "alone.db";
    fs::path with_wal = scratch.path().parent_path() / "with-wal.db";
    write_file(alone, snapshot.database);
    write_file(with_wal, snapshot.database);
    // SQLite finds a log by its name alone, the database's path with "-wal" added, so the copy has
    // to lie beside its database under exactly that name.
    write_file(with_wal.string() + "-wal", snapshot.wal);
    // Read by path, so the WAL header stays as it is. Without its log the database shows only the
    // row from before start_wal().
    EXPECT_EQ(Reader(alone).column("SELECT id FROM handle ORDER BY ROWID"), std::vector<std::string>{"before"});
    EXPECT_EQ(Reader(with_wal).column("SELECT id FROM handle ORDER BY ROWID"),
              (std::vector<std::string>{"before", "after"}));

    // bytes() checkpoints: the database file alone then holds everything.
    EXPECT_EQ(Reader(db.bytes()).column("SELECT id FROM handle ORDER BY ROWID"),
              (std::vector<std::string>{"before", "after"}));
    EXPECT_TRUE(fs::exists(folder));
  }
  EXPECT_FALSE(fs::exists(folder));
  // A builder that never called start_wal() has no log to copy, so asking for one is a mistake in
  // the calling test.
  EXPECT_THROW(MessagesDbBuilder().wal_snapshot(), std::logic_error);
}

TEST(AddressBookBuilder, LayoutsAndValues) {
  struct Case {
    AddressBookLayout layout;
    std::map<std::string, std::vector<std::string>> schema;
  };
  const std::vector<std::string> person = {"ROWID", "First", "Last", "Organization", "Nickname"};
  const std::vector<Case> cases = {
      {AddressBookLayout::Full, {{"ABPerson", person}, {"ABMultiValue", {"record_id", "property", "value"}}}},
      {AddressBookLayout::NoPerson, {{"ABMultiValue", {"record_id", "property", "value"}}}},
      {AddressBookLayout::NoMultiValue, {{"ABPerson", person}}},
      {AddressBookLayout::MultiValueWithoutRecordId, {{"ABPerson", person}, {"ABMultiValue", {"property", "value"}}}},
      {AddressBookLayout::MultiValueWithoutProperty, {{"ABPerson", person}, {"ABMultiValue", {"record_id", "value"}}}},
      {AddressBookLayout::MultiValueWithoutValue, {{"ABPerson", person}, {"ABMultiValue", {"record_id", "property"}}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Reader(AddressBookBuilder(c.layout).bytes()).schema(), c.schema) << static_cast<int>(c.layout);

  AddressBookBuilder book;
  // One call writes the person and a row in ABMultiValue for each phone and e-mail, with the
  // person's id as record_id.
  auto ann = book.add_person({.first = "Ann", .last = "Lee", .phones = {"+447700900123"}, .emails = {"ann@example.com"}});
  auto firm = book.add_person({.organization = "Acme", .phones = {"07700 900456"}});
  book.add_multi_value({.record_id = firm, .property = 22, .value = "https://example.com"});
  Reader reader(book.bytes());
  EXPECT_EQ(reader.rows("SELECT First, Last, Organization, Nickname FROM ABPerson WHERE ROWID = " + std::to_string(ann)),
            (Rows{{"Ann", "Lee", "NULL", "NULL"}}));
  // The firm's web address, stored under property 22, is left out by the filter. ROWID order then
  // gives the order of adding: Ann's phone, Ann's e-mail, the firm's phone.
  EXPECT_EQ(reader.rows("SELECT record_id, value FROM ABMultiValue WHERE property IN (3, 4) ORDER BY ROWID"),
            (Rows{{std::to_string(ann), "+447700900123"},
                  {std::to_string(ann), "ann@example.com"},
                  {std::to_string(firm), "07700 900456"}}));
}

}  // namespace
}  // namespace tarnik::test_support
