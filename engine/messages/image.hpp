// A database image opened read-only in memory, and the query helpers every reader uses.
//
// open_image hands the bytes to a fresh ":memory:" connection with sqlite3_deserialize, read in
// place and read-only: no file, journal or log ever reaches the disk and nothing can be written.
// The bytes are owned by the OpenImage and must outlive the connection; closing always closes the
// connection (finalising any statement left open) before the bytes are released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/core/sha256_beside.hpp"
#include "engine/messages/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnik::messages {

using ColumnSet = std::unordered_set<std::string>;

class OpenImage {
 public:
  OpenImage() = default;
  OpenImage(OpenImage&& other) noexcept;
  OpenImage& operator=(OpenImage&& other) noexcept;
  OpenImage(const OpenImage&) = delete;
  OpenImage& operator=(const OpenImage&) = delete;
  ~OpenImage();

  sqlite3* connection() const { return connection_; }
  std::size_t size() const { return bytes_.size(); }
  bool is_open() const { return connection_ != nullptr; }

 private:
  friend Expected<OpenImage, MessagesError> open_image(std::vector<std::uint8_t> bytes, core::Sha256Beside* hashing);
  friend void close_connection(OpenImage& image);
  friend void close_image(OpenImage& image);

  std::vector<std::uint8_t> bytes_;
  sqlite3* connection_ = nullptr;
};

// `hashing`, when given, is a SHA-256 still being taken of `bytes`: the original of any byte the
// opening changes is kept for it first, and on failure it finishes before the bytes are released.
Expected<OpenImage, MessagesError> open_image(std::vector<std::uint8_t> bytes, core::Sha256Beside* hashing = nullptr);
// Runs a query over sqlite_master so that a schema SQLite cannot read fails at opening.
Expected<void, MessagesError> check_image(sqlite3* connection);
// Closes the connection (statements left open are finalised first); the bytes stay.
void close_connection(OpenImage& image);
// Closes the connection, then releases the bytes.
void close_image(OpenImage& image);

// A prepared statement that is finalised when dropped. Every SQLite failure becomes Unreadable with
// SQLite's own description.
class Statement {
 public:
  // `parameters` is how many parameters the statement must take; any other number is refused, and
  // so is text after the first statement.
  static Expected<Statement, MessagesError> prepare(sqlite3* connection, std::string_view sql, int parameters = 0);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Expected<void, MessagesError> bind_text(int index, std::string_view text);
  Expected<void, MessagesError> bind_int(int index, std::int64_t value);
  // True when a row is ready, false when the statement is done.
  Expected<bool, MessagesError> step();
  sqlite3_stmt* handle() const { return statement_; }

 private:
  Statement(sqlite3* connection, sqlite3_stmt* statement) : connection_(connection), statement_(statement) {}
  sqlite3* connection_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

Expected<bool, MessagesError> table_exists(sqlite3* connection, std::string_view table);
Expected<ColumnSet, MessagesError> table_columns(sqlite3* connection, std::string_view table);
Expected<ColumnSet, MessagesError> optional_table_columns(sqlite3* connection, std::string_view table);
bool has_column(const ColumnSet& columns, std::string_view name);
// NULL gives none; a text gives its text (invalid UTF-8 is an error); any other type is an error.
Expected<std::optional<std::string>, MessagesError> column_text(const Statement& row, int index);
// NULL gives none; an integer gives its value; any other type is an error.
Expected<std::optional<std::int64_t>, MessagesError> column_int(const Statement& row, int index);
// An integer that must be there: NULL is an error too.
Expected<std::int64_t, MessagesError> required_int(const Statement& row, int index);
std::string id_text(std::int64_t id);

}  // namespace tarnik::messages
