#include "engine/messages/image.hpp"

#include <gtest/gtest.h>

#include "tests/support/message_stores.hpp"

namespace tarnik::messages {
namespace {

using namespace testing;

const char* kSchema =
    "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT, service TEXT);"
    "INSERT INTO handle VALUES (1, '+15551234567', 'SMS'), (2, NULL, NULL), (3, x'07', 'x'), (4, CAST(x'ff' AS TEXT), 'y');";

TEST(OpenImage, OpensReadOnlyInMemory) {
  Bytes bytes = database_bytes(kSchema);
  bytes[18] = bytes[19] = 2;  // as copied in write-ahead-log mode
  auto image = open_image(bytes);
  ASSERT_TRUE(image) << image.error().text();
  sqlite3* db = image->connection();

  // The journal-mode bytes were set back, and SQLite sees the same image.
  sqlite3_int64 size = 0;
  unsigned char* serialized = sqlite3_serialize(db, "main", &size, SQLITE_SERIALIZE_NOCOPY);
  ASSERT_NE(serialized, nullptr);
  EXPECT_EQ(serialized[18], 1);
  EXPECT_EQ(serialized[19], 1);
  EXPECT_EQ(static_cast<std::size_t>(size), bytes.size());

  // Nothing may change it: a write is refused when it is prepared or when it runs.
  for (const char* write : {"INSERT INTO handle VALUES (9, 'a', 'b')", "CREATE TABLE x (a)", "DELETE FROM handle"}) {
    auto statement = Statement::prepare(db, write);
    EXPECT_TRUE(!statement || !statement->step()) << write;
  }
  for (const auto& [pragma, value] : std::vector<std::pair<const char*, int>>{
           {"PRAGMA query_only", 1}, {"PRAGMA trusted_schema", 0}, {"PRAGMA cell_size_check", 1}, {"PRAGMA temp_store", 2}}) {
    auto statement = Statement::prepare(db, pragma);
    ASSERT_TRUE(statement && *statement->step());
    EXPECT_EQ(column_int(*statement, 0).value(), value) << pragma;
  }
}

TEST(OpenImage, HeaderChecksAndRefusedImages) {
  Bytes good = database_bytes(kSchema);
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes(good.begin(), good.begin() + 99), "This is not a messages database Tarnik Import can read (too short)."},
      {[&] { Bytes b = good; b[0] = 'X'; return b; }(), "This is not a messages database Tarnik Import can read (no SQLite header)."},
      {[&] { Bytes b = good; b[16] = 0; b[17] = 100; return b; }(),
       "This is not a messages database Tarnik Import can read (impossible page size)."},
  };
  for (const auto& [bytes, text] : cases) {
    auto image = open_image(bytes);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().text(), text);
  }
  // A first page that is damaged gets past the header checks and fails when the schema is read.
  Bytes damaged = good;
  ASSERT_GE(damaged.size(), 4096u);
  for (std::size_t i = 100; i < 4096; ++i) damaged[i] = 0xAB;
  auto image = open_image(damaged);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind(), MessagesError::Kind::Unreadable);
  // 100 bytes with a good header get past the header checks; SQLite finds no whole first page.
  auto short_image = open_image(Bytes(good.begin(), good.begin() + 100));
  ASSERT_FALSE(short_image);
  EXPECT_EQ(short_image.error().kind(), MessagesError::Kind::Unreadable);
}

TEST(OpenImage, QueryHelpers) {
  auto image = open_image(database_bytes(kSchema));
  ASSERT_TRUE(image);
  sqlite3* db = image->connection();
  EXPECT_TRUE(table_exists(db, "handle").value());
  EXPECT_FALSE(table_exists(db, "chat").value());
  EXPECT_EQ(table_columns(db, "handle").value(), (ColumnSet{"ROWID", "id", "service"}));
  EXPECT_TRUE(has_column(table_columns(db, "handle").value(), "service"));
  EXPECT_FALSE(has_column(table_columns(db, "handle").value(), "Service"));
  EXPECT_TRUE(optional_table_columns(db, "chat").value().empty());
  for (const char* bad : {"handle; DROP TABLE x", "a b", "", "t\xC3\xA9"})
    EXPECT_EQ(error_of(table_columns(db, bad)).detail(), "bad table name") << bad;

  auto statement = Statement::prepare(db, "SELECT ROWID, id, service FROM handle ORDER BY ROWID");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->step().value());
  EXPECT_EQ(column_text(*statement, 1).value(), "+15551234567");
  EXPECT_EQ(column_int(*statement, 0).value(), 1);
  EXPECT_FALSE(column_text(*statement, 3));  // past the row
  EXPECT_FALSE(column_int(*statement, 1));   // text is not an integer
  ASSERT_TRUE(statement->step().value());
  EXPECT_EQ(column_text(*statement, 1).value(), std::nullopt);
  ASSERT_TRUE(statement->step().value());
  EXPECT_FALSE(column_text(*statement, 1));  // an integer is not text
  ASSERT_TRUE(statement->step().value());
  EXPECT_FALSE(column_text(*statement, 1));  // invalid UTF-8

  EXPECT_FALSE(Statement::prepare(db, "SELECT 1; SELECT 2"));
  EXPECT_FALSE(Statement::prepare(db, "SELECT ?1"));  // takes a parameter it was not meant to
  EXPECT_EQ(id_text(-42), "-42");
}

TEST(OpenImage, ClosingWithAStatementLeftOpen) {
  auto image = open_image(database_bytes(kSchema));
  ASSERT_TRUE(image);
  sqlite3_stmt* raw = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(image->connection(), "SELECT * FROM handle", -1, &raw, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(raw), SQLITE_ROW);
  // The statement was never finalised; closing must still close the connection before the bytes go.
  close_image(*image);
  EXPECT_FALSE(image->is_open());
  EXPECT_EQ(image->size(), 0u);
}

}  // namespace
}  // namespace tarnik::messages
