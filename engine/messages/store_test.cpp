/*
 * Checks open_store by making SQLite databases, wrapping their bytes in a StoreSources and
 * comparing the store or the error that comes back. A plain case goes from schema() through
 * database_bytes() to sources_of(), and a test then adds what it is about: a write-ahead log, a
 * recorded size, an address book or damaged bytes. Cases with a filled log take the database and
 * the log together from a snapshot of a fixture. The tests share no state, and each asserts that
 * the opening succeeded or failed before it reads the store or the error.
 */
#include "engine/messages/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/encoding.hpp"
#include "engine/core/hash.hpp"
#include "tests/support/message_stores.hpp"
#include "tests/support/address_book.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/messages_db.hpp"

namespace tarnik::messages {
namespace {

using namespace testing;

// The required tables, with the handle table and extra SQL as given.
std::string schema(const std::string& extra = "",
                   const std::string& handle = "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT, service TEXT);",
                   const std::string& chat = "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, guid TEXT, chat_identifier TEXT);",
                   const std::string& chat_handle_join = "CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER);") {
  // The extra SQL comes last, so it can insert into tables made before it. Passing an empty string
  // for one of the table arguments leaves that table out, which is how a missing table is tested.
  return "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, guid TEXT, date INTEGER, is_from_me INTEGER, "
         "handle_id INTEGER, text TEXT, service TEXT);" +
         chat + handle + "CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER);" + chat_handle_join +
         extra;
}

// Sets the database alone, so a test that needs a log, a recorded size or an address book must add
// it to the result. The bytes are taken by value: a caller that passes a named buffer keeps its
// own copy to compare sizes and digests with.
StoreSources sources_of(Bytes db) {
  StoreSources s;
  s.sms_db_bytes = std::move(db);
  return s;
}

TEST(OpenStore, PlainDatabaseWithoutLog) {
  // The second row has NULL in both columns, and the two are read differently: a NULL id becomes
  // an empty string, while a NULL service stays absent.
  Bytes db = database_bytes(schema("INSERT INTO handle VALUES (1, 'a@b.c', 'iMessage'), (2, NULL, NULL);"));
  std::string sha = core::sha256_hex(db).value();
  auto store = open_store(sources_of(db), 44);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->sms_db, (SourceFile{"sms.db", db.size(), sha, std::nullopt, false}));
  EXPECT_FALSE(store->sms_db_wal);
  EXPECT_FALSE(store->sms_db_wal_replay);
  // Without a log no pages are added, so the opened image is exactly as long as the file.
  EXPECT_EQ(store->image_bytes, db.size());
  EXPECT_EQ(store->quick_check, "ok");
  EXPECT_EQ(store->own_calling_code, 44);
  EXPECT_FALSE(store->address_book);
  EXPECT_FALSE(store->contacts_with_names);

  // The optional message columns this layout lacks, in order, then the missing tables.
  std::vector<std::string> notes;
  // The notes are compared as one vector, so both the order and the count matter here: 13 columns
  // and then 2 tables make 15 notes. A new optional column in the reader needs its name at the
  // matching place in this list.
  for (const char* c : {"attributedBody", "date_read", "date_delivered", "date_edited", "date_retracted",
                        "associated_message_guid", "associated_message_type", "thread_originator_guid",
                        "message_summary_info", "item_type", "error", "is_read", "is_delivered"})
    notes.push_back(std::string("message.") + c + " is not in this database");
  notes.push_back("there is no attachment table");
  notes.push_back("there is no Recently Deleted table (chat_recoverable_message_join): iOS before 16");
  EXPECT_EQ(store->schema_notes, notes);
  // The recoverable_message_part table is missing too, but it shows only in has_recoverable_parts
  // and gets no note of its own.
  EXPECT_FALSE(store->has_attachments || store->has_recently_deleted || store->has_recoverable_parts);
  EXPECT_TRUE(store->recoverable_join_columns.empty());
  // A column that exists comes back quoted and qualified with the alias m, so a query using it
  // must name the message table m. A missing column comes back as the SQL literal NULL, which
  // keeps a select list valid on this layout.
  EXPECT_EQ(message_column(*store, "text"), "m.\"text\"");
  EXPECT_EQ(message_column(*store, "date_edited"), "NULL");

  // Handles are looked up by ROWID, not by position; the next test finds its only handle under 5.
  ASSERT_EQ(store->handles.size(), 2u);
  EXPECT_EQ(store->handles.at(1).id, "a@b.c");
  EXPECT_EQ(store->handles.at(1).service, "iMessage");
  EXPECT_EQ(store->handles.at(2).id, "");
  EXPECT_EQ(store->handles.at(2).service, std::nullopt);
}

TEST(OpenStore, OptionalTablesAndHandleWithoutService) {
  // The replacement handle table has two columns, and the insert in the extra SQL gives two values
  // to match. The missing service column is no error: the handle simply has no service.
  Bytes db = database_bytes(schema(
      "CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY, filename TEXT);"
      "CREATE TABLE chat_recoverable_message_join (chat_id INTEGER, message_id INTEGER, delete_date INTEGER);"
      "CREATE TABLE recoverable_message_part (chat_id INTEGER, message_id INTEGER);"
      "INSERT INTO handle VALUES (5, '+441234');",
      "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT);"));
  auto store = open_store(sources_of(db), 1);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_FALSE(store->has_attachments);  // attachment without message_attachment_join
  EXPECT_EQ(store->attachment_columns, (ColumnSet{"ROWID", "filename"}));
  // The note is expected even though an attachment table was made, because attachments count as
  // present only together with their join table. The columns of the lone table are still recorded.
  EXPECT_NE(std::find(store->schema_notes.begin(), store->schema_notes.end(), "there is no attachment table"),
            store->schema_notes.end());
  EXPECT_TRUE(store->has_recently_deleted);
  EXPECT_EQ(store->recoverable_join_columns, (ColumnSet{"chat_id", "message_id", "delete_date"}));
  EXPECT_TRUE(store->has_recoverable_parts);
  EXPECT_EQ(store->handles.at(5).service, std::nullopt);
}

TEST(OpenStore, LayoutAndReadErrors) {
  // The first two cases also lack handle.service, which is optional, so the error must name the
  // required table or column instead. In the third, SQLite stores a blob unchanged in a TEXT
  // column, so the id is not text and the whole opening fails rather than that one row being
  // skipped.
  const std::pair<std::string, std::string> cases[] = {
      {schema("", "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT);",
              "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, guid TEXT, chat_identifier TEXT);", ""),
       "The messages database is laid out in a way Tarnik Import doesn't know yet (the chat_handle_join table is missing)."},
      {schema("", "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT);",
              "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, guid TEXT);"),
       "The messages database is laid out in a way Tarnik Import doesn't know yet (chat.chat_identifier is missing)."},
      {schema("INSERT INTO handle VALUES (1, x'00ff', NULL);"),
       "The messages database could not be read (column 1 is not text)."},
  };
  for (const auto& [sql, text] : cases) {
    auto store = open_store(sources_of(database_bytes(sql)), 1);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), text);
  }
  // These 200 equal bytes lack the header that starts an SQLite file, so this fails as a different
  // kind of error from the layout cases above.
  auto not_db = open_store(sources_of(Bytes(200, 7)), 1);
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().kind(), MessagesError::Kind::NotAMessagesDatabase);
}

TEST(OpenStore, FingerprintsAndRecordedSizes) {
  Bytes db = database_bytes(schema());
  struct Case {
    std::optional<std::uint64_t> recorded;
    bool differs;
  };
  // The same recorded size is given for the database and for the log, so one loop covers absent,
  // equal and one byte too large for the database.
  for (const Case& c : {Case{std::nullopt, false}, Case{db.size(), false}, Case{db.size() + 1, true}}) {
    StoreSources s = sources_of(db);
    s.sms_db_recorded_size = c.recorded;
    // An optional holding zero bytes differs from one left unset: here the log exists and is
    // empty, while in the first test there is no log and the store has no entry for it.
    s.sms_db_wal_bytes = Bytes{};
    s.sms_db_wal_recorded_size = c.recorded;
    auto store = open_store(std::move(s), 1);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(store->sms_db.size_differs, c.differs);
    // An empty log is present, fingerprinted, and noted by the replay.
    ASSERT_TRUE(store->sms_db_wal);
    EXPECT_EQ(store->sms_db_wal->bytes, 0u);
    EXPECT_EQ(store->sms_db_wal->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The log has 0 bytes, so any size recorded here is wrong for it. In the second case db.size()
    // matches the database but not the log, and only the log is marked as differing.
    EXPECT_EQ(store->sms_db_wal->size_differs, c.recorded.has_value());
    ASSERT_TRUE(store->sms_db_wal_replay);
    EXPECT_EQ(store->sms_db_wal_replay->note, "the -wal file is empty");
  }
}

TEST(OpenStore, DamagedPageIsRecordedNotRefused) {
  // The filler table is made last, so the file's last page is one of its leaves.
  Bytes db = database_bytes(schema("CREATE TABLE filler (v TEXT);"
                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                                   "INSERT INTO filler SELECT printf('%0500d', i) FROM n;"),
                            1024);
  // First free blocks that point past their pages, on two leaves: damage that the check reports and
  // that reading survives.
  for (std::size_t page_start : {db.size() - 1024, db.size() - 2048}) {
    // Bytes 1 and 2 of a b-tree page hold the big-endian offset of its first free block. 0x03FF is
    // 1023, the last byte of a 1024-byte page, and a free block needs at least 4 bytes, so it
    // cannot fit. Neither page is page 1, where the 100-byte file header would shift these
    // positions.
    db[page_start + 1] = 0x03;
    db[page_start + 2] = 0xFF;
  }
  auto store = open_store(sources_of(db), 1);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_TRUE(store->quick_check.starts_with("*** in database main ***\nPage ")) << store->quick_check;
  // A second "Page " line after the first finding shows that the report is kept whole, with one
  // line for each damaged page, and not cut at its first line.
  EXPECT_NE(store->quick_check.find(": free space corruption\nPage "), std::string::npos) << store->quick_check;
}

TEST(OpenStore, AddressBookIsReplayedAndOpened) {
  test_support::AddressBookBuilder builder;
  builder.add_person({.first = "Ann", .last = "Lee", .phones = {"07700 900123"}});
  builder.add_person({.organization = "Bank"});
  builder.add_person({});  // no name: not a card
  Bytes book = builder.bytes();
  StoreSources s = sources_of(database_bytes(schema()));
  s.address_book_bytes = book;
  auto store = open_store(std::move(s), 44);
  ASSERT_TRUE(store) << store.error().text();
  // A person with only an organization counts as named, so two of the three people are counted.
  EXPECT_EQ(store->contacts_with_names, 2u);
  ASSERT_TRUE(store->contact_index);
  // The number is stored in national form and found in international form: with calling code 44,
  // "07700 900123" loses its leading 0 and its space and becomes "+447700900123". The value 0 is
  // the position of the first person added.
  EXPECT_EQ(store->contact_index->by_handle.at(HandleKind{HandleKind::Variant::Phone, "+447700900123"}),
            std::vector<std::size_t>{0});
  ASSERT_TRUE(store->address_book);
  EXPECT_EQ(store->address_book->name, "AddressBook.sqlitedb");
  EXPECT_EQ(store->address_book->bytes, book.size());
  EXPECT_FALSE(store->address_book_wal);
  EXPECT_FALSE(store->address_book_wal_replay);

  // An address book that is given but cannot be opened fails the whole opening.
  StoreSources bad = sources_of(database_bytes(schema()));
  bad.address_book_bytes = Bytes(50, 1);
  auto failed = open_store(std::move(bad), 1);
  ASSERT_FALSE(failed);
  // The messages database given here is valid, so the failure comes from the address book. The
  // kind is the same as for a bad messages database, and so does not tell the two files apart.
  EXPECT_EQ(failed.error().kind(), MessagesError::Kind::NotAMessagesDatabase);
}

TEST(OpenStore, EachFixtureLayoutWithItsLog) {
  using test_support::MessagesDbBuilder;
  using test_support::MessagesLayout;
  // Each layout is paired with the number of schema notes it must give. Changing the columns or
  // tables of a fixture layout, or the reader's list of optional ones, changes these counts.
  const std::pair<MessagesLayout, std::size_t> layouts[] = {
      {MessagesLayout::Full, 0}, {MessagesLayout::NoRecentlyDeleted, 1}, {MessagesLayout::RequiredOnly, 17}};
  for (const auto& [layout, notes] : layouts) {
    MessagesDbBuilder builder(layout, {.page_size = 1024, .wal = true});
    // The checkpoint moves the tables into the database file. It must come before the rows are
    // added, or they would no longer be found in the log alone and the handle lookup below would
    // not prove that the log was replayed.
    builder.checkpoint();
    std::int64_t handle = builder.add_handle({.id = "+447700900123", .service = "iMessage"});
    std::int64_t chat = builder.add_chat({.guid = "c1", .chat_identifier = "+447700900123", .members = {handle}});
    builder.add_message({.guid = "m1", .in_chat = chat, .text = "hello", .handle_id = handle, .is_from_me = 0, .date = 1});
    auto snapshot = builder.wal_snapshot();

    StoreSources s;
    s.sms_db_bytes = snapshot.database;
    s.sms_db_wal_bytes = snapshot.wal;
    auto store = open_store(std::move(s), 44);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(store->schema_notes.size(), notes);
    EXPECT_EQ(store->has_recently_deleted, layout == MessagesLayout::Full);
    EXPECT_GT(store->sms_db_wal_replay->frames_applied, 0u);
    EXPECT_EQ(store->handles.at(handle).id, "+447700900123");  // written after the checkpoint: only in the log
    EXPECT_EQ(store->quick_check, "ok");
  }
}


// The two files as a whole read leaves them: in buffers with room for the log's pages, handed in
// 256 KiB pieces to hashing threads that are not waited for. Handed over only once copied, so that
// the hashing is far behind when the opening starts.
StoreSources read_with_hashing_beside(const Bytes& database, const Bytes& wal) {
  constexpr std::size_t kPiece = 256 * 1024;
  auto hand_over = [&](const Bytes& from, std::vector<std::uint8_t>& into, core::Sha256Beside& hashing) {
    into.assign(from.begin(), from.end());
    // The last piece is whatever remains: 600 KiB goes over as 256, 256 and 88 KiB. The pieces are
    // views into the buffer, not copies, so the buffer must stay where it is until the hashing has
    // read them.
    for (std::size_t at = 0; at < into.size(); at += kPiece)
      hashing.add(std::span(into).subspan(at, std::min(kPiece, into.size() - at)));
  };
  StoreSources s;
  // A log frame is a page with a header before it, so the pages a log adds always take less room
  // than the log itself. With this capacity the vector can take them without reallocating, which
  // would leave the hashing with views of freed memory.
  s.sms_db_bytes.reserve(database.size() + wal.size());
  s.sms_db_wal_bytes.emplace();
  hand_over(wal, *s.sms_db_wal_bytes, s.sms_db_wal_hashing.emplace());
  hand_over(database, s.sms_db_bytes, s.sms_db_hashing.emplace());
  // Moving a vector hands over its buffer without relocating the bytes, so the views already given
  // to the hashing stay valid as the sources are passed on.
  return s;
}

// Gets the digest from the system's sha256sum command, so the expected value does not depend on
// the engine's own hashing. The command prints the 64 hexadecimal digits first and the file name
// after them, and only the digits are kept.
std::string sha256sum(const Bytes& bytes) {
  test_support::TempDir dir;
  test_support::write_file(dir.path / "file", bytes);
  return test_support::command_output("sha256sum '" + (dir.path / "file").string() + "'").substr(0, 64);
}

// The database is replayed, opened and checked while its fingerprint is still being taken: a log that
// rewrites pages at the start (page 1 too), the middle and the end of the database and adds pages
// after it, and a database that fails its layout check once replayed and checked. Each opening gives
// what the opening with the fingerprints taken first gives, and the fingerprints are sha256sum's of
// the files.
TEST(OpenStore, FingerprintsTakenBesideTheReplayAndTheCheck) {
  struct Case {
    const char* name;
    const char* table;  // the big table
    // The expected error text; absent where the opening must succeed.
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"messages", "message", std::nullopt},
      {"not messages", "other",
       "The messages database is laid out in a way Tarnik Import doesn't know yet (the message table is missing)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FixtureDatabase db("sms.db", {.page_size = 4096, .wal = true});
    if (std::string_view(c.table) == "message") {
      db.exec(schema());
    } else {
      // This table has every column that the statements below use, so the same SQL fills either
      // table and only the missing message table sets the two cases apart.
      db.exec("CREATE TABLE other (ROWID INTEGER PRIMARY KEY, guid TEXT, date INTEGER, is_from_me INTEGER, "
              "handle_id INTEGER, text TEXT)");
    }
    // About 12 MB, a row a page: far more than the hashing gets through before the replay starts.
    db.exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                        "INSERT INTO {} (guid, date, is_from_me, handle_id, text) "
                        "SELECT 'g' || i, i, 0, 0, hex(randomblob(1800)) FROM n",
                        c.table));
    // Puts the 3000 rows into the database file, so that the log taken later holds only the
    // changes made after this point.
    db.checkpoint();
    // With a row to a page, these row numbers pick pages at the start, in the middle and at the
    // end of the table.
    db.exec(fmt::format("UPDATE {} SET text = 'rewritten ' || ROWID WHERE ROWID IN (1, 2, 1500, 2999, 3000)", c.table));
    db.exec("CREATE TABLE added (x)");  // page 1
    // These rows get new row numbers from 3001 on, and each is too long to share a page with
    // another, so the file has to grow by about 50 pages.
    db.exec(fmt::format("INSERT INTO {} (guid, text) SELECT guid || 'b', hex(randomblob(1800)) FROM {} WHERE ROWID <= 50",
                        c.table, c.table));
    auto files = db.wal_snapshot();
    // 3000 pages of 4096 bytes are 12,288,000 bytes. The two size checks guard the setup: with a
    // smaller database the hashing could finish before the replay starts, and the test would pass
    // without showing anything.
    ASSERT_GT(files.database.size(), 10'000'000u);
    ASSERT_GT(files.wal.size(), 50 * 4096u);

    // No hashing is handed over here, which makes this opening the reference for the other. The
    // files are copied because the second opening and the digests below need them again.
    StoreSources first;
    first.sms_db_bytes = files.database;
    first.sms_db_wal_bytes = files.wal;
    auto taken_first = open_store(std::move(first), 44);
    auto beside = open_store(read_with_hashing_beside(files.database, files.wal), 44);
    if (c.failure) {
      ASSERT_FALSE(taken_first);
      ASSERT_FALSE(beside);
      EXPECT_EQ(beside.error().text(), *c.failure);
      EXPECT_EQ(taken_first.error().text(), beside.error().text());
      continue;
    }
    ASSERT_TRUE(taken_first) << taken_first.error().text();
    ASSERT_TRUE(beside) << beside.error().text();
    EXPECT_EQ(beside->sms_db, taken_first->sms_db);
    EXPECT_EQ(beside->sms_db_wal, taken_first->sms_db_wal);
    // The digest must be that of the file as it was handed in. If the replay wrote a log page over
    // bytes not yet hashed, the digest would differ from this one.
    EXPECT_EQ(beside->sms_db.sha256, sha256sum(files.database));
    ASSERT_TRUE(beside->sms_db_wal);
    EXPECT_EQ(beside->sms_db_wal->sha256, sha256sum(files.wal));
    EXPECT_EQ(beside->sms_db_wal_replay, taken_first->sms_db_wal_replay);
    EXPECT_EQ(beside->sms_db_wal_replay->frames_applied, taken_first->sms_db_wal_replay->frames_applied);
    EXPECT_EQ(beside->quick_check, "ok");
    EXPECT_EQ(beside->image_bytes, taken_first->image_bytes);
    // The log adds pages past the end of the database file, so the replayed image must be longer
    // than the file.
    EXPECT_GT(beside->image_bytes, files.database.size());
  }
}

}  // namespace
}  // namespace tarnik::messages
