// Test helpers of the messages reader, for its tests and the transcript's: databases made by SQL,
// read back as bytes, and stores opened from the fixture builders.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/messages/chats.hpp"
#include "engine/messages/conversations.hpp"
#include "engine/messages/message_index.hpp"
#include "engine/messages/store.hpp"
#include "tests/support/address_book.hpp"
#include "tests/support/command.hpp"
#include "tests/support/expected.hpp"
#include "tests/support/files.hpp"
#include "tests/support/fixture_database.hpp"
#include "tests/support/messages_db.hpp"

namespace tarnik::messages::testing {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::CommandResult;
using test_support::command_output;
using test_support::error_of;
using test_support::read_file;
using test_support::run_command;
using test_support::TempDir;
using test_support::write_file;

// 2024-01-05 14:03:22 UTC as a message date (nanoseconds from 2001-01-01 UTC), and one second of
// such dates.
inline constexpr std::int64_t kAt = (1704463402LL - 978307200LL) * 1'000'000'000LL;
inline constexpr std::int64_t kSecond = 1'000'000'000;

// The moment `unix_seconds` after 1970-01-01 UTC.
inline UtcTime at(std::int64_t unix_seconds) { return {std::chrono::sys_seconds{std::chrono::seconds{unix_seconds}}, 0}; }

inline void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(code, SQLITE_OK) << (error ? error : "") << "\n" << sql;
  sqlite3_free(error);
}

// The bytes of a rollback-journal database made by running `sql`.
inline Bytes database_bytes(const std::string& sql, std::uint32_t page_size = 4096) {
  test_support::FixtureDatabase db("d.db", {.page_size = page_size});
  db.exec(sql);
  return db.bytes();
}

// The conversation list builds its message index without the query that defines it; that query is
// the oracle: the same index, or the same failure, and the same rows.
inline void expect_list_index_matches_query(const Store& store) {
  auto query = index_chat_messages(store, std::nullopt);
  auto read = index_all_chat_messages(store);
  ASSERT_EQ(read.has_value(), query.has_value()) << (query ? read.error().text() : query.error().text());
  if (!query) {
    EXPECT_EQ(read.error().text(), query.error().text());
    return;
  }
  EXPECT_TRUE(*read == *query) << "the list's message index differs from the query's";
  auto chats = list_chats(store);
  auto rows = list_conversation_rows(store);
  ASSERT_EQ(rows.has_value(), chats.has_value());
  if (chats) {
    EXPECT_TRUE(*rows == conversation_rows(store, *chats, *query)) << "the list's rows differ";
  }
}

// A store opened from built fixtures; the test fails when it cannot be opened. Every one is also
// checked with expect_list_index_matches_query.
inline Store open_fixture(test_support::MessagesDbBuilder& messages, test_support::AddressBookBuilder* book = nullptr,
                          std::uint16_t own_calling_code = 44) {
  StoreSources sources;
  sources.sms_db_bytes = messages.bytes();
  if (book) sources.address_book_bytes = book->bytes();
  auto store = open_store(std::move(sources), own_calling_code);
  EXPECT_TRUE(store) << store.error().text();
  if (store) expect_list_index_matches_query(*store);
  return store ? std::move(*store) : Store{};
}

}  // namespace tarnik::messages::testing
