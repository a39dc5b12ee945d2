/*
 * Opens a database held in memory as a read-only SQLite connection and gives typed access to its
 * rows. open_image checks the header, hands the bytes to SQLite in place and proves the schema
 * readable; Statement then prepares, binds and steps, and the column functions read the current
 * row. The connection points into the image's own bytes, so it has to be closed before they are
 * released, and statements have to be gone before the connection. Failures come back as
 * MessagesError values, mostly of kind Unreadable.
 */
#include "engine/messages/image.hpp"

#include <cctype>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "engine/core/utf8.hpp"
#include "engine/messages/db_header.hpp"

namespace tarnik::messages {
namespace {

// Without a connection, as when SQLite could not allocate one, only the code can be put into
// words. The text is copied into the error, because SQLite's own string does not outlive the
// connection.
MessagesError sqlite_failure(sqlite3* connection, int code) {
  const char* message = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
  return MessagesError::unreadable(message != nullptr ? message : sqlite3_errstr(code));
}

// Closes a connection for certain: a close refused because a statement is still open is retried
// after every statement of the connection has been finalised.
void close_for_certain(sqlite3* connection) {
  if (connection == nullptr) return;
  // SQLite answers busy and keeps the connection open while a statement is unfinalised. A
  // Statement object still alive at this point would be left with a handle that is already
  // finalised, so callers must destroy theirs first.
  if (sqlite3_close(connection) == SQLITE_OK) return;
  while (sqlite3_stmt* statement = sqlite3_next_stmt(connection, nullptr)) sqlite3_finalize(statement);
  sqlite3_close(connection);
}

}  // namespace

// Moving a vector keeps its buffer where it is, so the addresses SQLite holds stay valid. The
// source gives up its connection and will not close it.
OpenImage::OpenImage(OpenImage&& other) noexcept
    : bytes_(std::move(other.bytes_)), connection_(std::exchange(other.connection_, nullptr)) {}

OpenImage& OpenImage::operator=(OpenImage&& other) noexcept {
  if (this != &other) {
    // The old connection goes first, since it still reads from the bytes that the next line
    // replaces.
    close_image(*this);
    bytes_ = std::move(other.bytes_);
    connection_ = std::exchange(other.connection_, nullptr);
  }
  return *this;
}

OpenImage::~OpenImage() { close_image(*this); }

// The pointer is set to null before closing, so a second call, or the destructor later on, does
// nothing.
void close_connection(OpenImage& image) { close_for_certain(std::exchange(image.connection_, nullptr)); }

void close_image(OpenImage& image) {
  close_connection(image);
  // Swapping with an empty vector frees the memory at once; clear() would keep the capacity.
  std::vector<std::uint8_t>().swap(image.bytes_);
}

Expected<OpenImage, MessagesError> open_image(std::vector<std::uint8_t> bytes, core::Sha256Beside* hashing) {
  OpenImage image;
  // Whatever way this fails, the hashing is done with the bytes before they go (declared after the
  // image, so that it waits before the image is released).
  struct HashingDone {
    core::Sha256Beside* hashing;
    ~HashingDone() {
      if (hashing != nullptr) hashing->wait();
    }
  } hashing_done{hashing};
  // Success also guarantees at least 100 bytes, so offsets 18 and 19 below are in range.
  TRY_VOID(database_page_size(bytes));
  // A copy made in write-ahead-log mode opens in rollback-journal mode, so SQLite never looks for
  // a log beside it; the log has already been applied.
  for (std::size_t offset : {kWriteVersionOffset, kReadVersionOffset})
    if (bytes[offset] == 2) {
      // Passed on while the byte still holds 2, because the next line overwrites it in the buffer
      // being hashed.
      if (hashing != nullptr) hashing->keep_original(std::span(bytes).subspan(offset, 1));
      bytes[offset] = 1;
    }

  image.bytes_ = std::move(bytes);
  int code = sqlite3_open_v2(":memory:", &image.connection_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY |
                                 SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                             nullptr);
  // SQLite may hand back a connection even when opening fails; it is already stored in the image,
  // so the destructor closes it after the message has been taken.
  if (code != SQLITE_OK) return unexpected(sqlite_failure(image.connection_, code));

  // Size and capacity are equal, leaving no room to grow, and without the free-on-close flag
  // SQLite never frees the buffer: it stays the image's.
  code = sqlite3_deserialize(image.connection_, "main", image.bytes_.data(),
                             static_cast<sqlite3_int64>(image.bytes_.size()),
                             static_cast<sqlite3_int64>(image.bytes_.size()), SQLITE_DESERIALIZE_READONLY);
  if (code != SQLITE_OK)
    return unexpected(MessagesError::unreadable(fmt::format("SQLite could not open the image (code {})", code)));

  // mmap_size lets SQLite read the pages where they lie in the image rather than copy each one into
  // its cache (the image is fixed and read-only, so nothing is ever written through them).
  code = sqlite3_exec(image.connection_,
                      fmt::format("PRAGMA temp_store = MEMORY; PRAGMA query_only = 1; PRAGMA trusted_schema = OFF; "
                                  "PRAGMA cell_size_check = ON; PRAGMA mmap_size = {};",
                                  image.bytes_.size())
                          .c_str(),
                      nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return unexpected(sqlite_failure(image.connection_, code));
  TRY_VOID(check_image(image.connection_));
  // On success the guard is disarmed, so the image is returned without waiting for the hashing;
  // the caller must keep the bytes alive until that is done.
  hashing_done.hashing = nullptr;
  return image;
}

// The count itself is of no interest: running the query makes SQLite read the schema, so an
// unreadable one fails here rather than in a caller's first query.
Expected<void, MessagesError> check_image(sqlite3* connection) {
  auto statement = TRY(Statement::prepare(connection, "SELECT count(*) FROM sqlite_master"));
  TRY_VOID(statement.step());
  return {};
}

Expected<Statement, MessagesError> Statement::prepare(sqlite3* connection, std::string_view sql, int parameters) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int code = sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (code != SQLITE_OK) return unexpected(sqlite_failure(connection, code));
  // Owned from here on, so each early return below finalises the statement.
  Statement statement(connection, raw);
  if (raw == nullptr) return unexpected(MessagesError::unreadable("an empty statement"));
  // SQLite compiles only the first statement and sets tail just after it. "SELECT 1; ;" passes, as
  // only blanks and semicolons remain, while "SELECT 1; SELECT 2" is refused instead of half run.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  for (char c : rest)
    if (!std::isspace(static_cast<unsigned char>(c)) && c != ';')
      return unexpected(MessagesError::unreadable("more than one statement"));
  // SQLite reports the highest parameter number, so ?1 used twice still counts as 1.
  if (sqlite3_bind_parameter_count(raw) != parameters)
    return unexpected(MessagesError::unreadable("the statement takes an unexpected number of parameters"));
  return statement;
}

// The moved-from object keeps its connection pointer but has no statement, and finalising null is
// harmless.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    connection_ = other.connection_;
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Expected<void, MessagesError> Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the call. Parameter
  // indexes start at 1, column indexes at 0.
  int code = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (code != SQLITE_OK) return unexpected(sqlite_failure(connection_, code));
  return {};
}

Expected<void, MessagesError> Statement::bind_int(int index, std::int64_t value) {
  int code = sqlite3_bind_int64(statement_, index, value);
  if (code != SQLITE_OK) return unexpected(sqlite_failure(connection_, code));
  return {};
}

// True means a row is ready to read, false that the rows are finished; the column functions are
// meant for use after true.
Expected<bool, MessagesError> Statement::step() {
  int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return unexpected(sqlite_failure(connection_, code));
}

// Views are not counted, and the name must match in case as well.
Expected<bool, MessagesError> table_exists(sqlite3* connection, std::string_view table) {
  auto statement = TRY(Statement::prepare(
      connection, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", 1));
  TRY_VOID(statement.bind_text(1, table));
  bool row = TRY(statement.step());
  if (!row) return unexpected(MessagesError::unreadable("count(*) gave no row"));
  auto count = TRY(column_int(statement, 0));
  return count.value_or(0) > 0;
}

Expected<ColumnSet, MessagesError> table_columns(sqlite3* connection, std::string_view table) {
  if (table.empty()) return unexpected(MessagesError::unknown_layout("bad table name"));
  for (char c : table)
    if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) && c != '_')
      return unexpected(MessagesError::unknown_layout("bad table name"));
  auto statement = TRY(Statement::prepare(connection, fmt::format("PRAGMA table_info({})", table)));
  ColumnSet columns;
  // A table that does not exist yields no rows, and so an empty set rather than an error.
  while (TRY(statement.step())) {
    auto name = TRY(column_text(statement, 1));
    if (name) columns.insert(std::move(*name));
  }
  return columns;
}

// The name is bound as a value in the first query, so an odd name that matches no table gives an
// empty set; the character check applies only once the table exists.
Expected<ColumnSet, MessagesError> optional_table_columns(sqlite3* connection, std::string_view table) {
  bool exists = TRY(table_exists(connection, table));
  if (!exists) return ColumnSet{};
  return table_columns(connection, table);
}

bool has_column(const ColumnSet& columns, std::string_view name) { return columns.contains(std::string(name)); }

namespace {

// SQLite leaves reading a column outside the row undefined, so the index is checked before any
// access.
Expected<void, MessagesError> check_column_index(sqlite3_stmt* s, int index) {
  if (index < 0 || index >= sqlite3_column_count(s))
    return unexpected(MessagesError::unreadable(fmt::format("column {} is out of range", index)));
  return {};
}

}  // namespace

Expected<std::optional<std::string>, MessagesError> column_text(const Statement& row, int index) {
  sqlite3_stmt* s = row.handle();
  TRY_VOID(check_column_index(s, index));
  // The stored type decides, with no conversion: a number where text is expected is an error, not
  // its digits.
  switch (sqlite3_column_type(s, index)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
      // The length comes from SQLite, so text with a zero byte inside is kept whole, and the copy
      // survives the next step.
      std::string value(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, index)));
      if (!core::is_valid_utf8(value))
        return unexpected(MessagesError::unreadable(fmt::format("column {} is not valid UTF-8", index)));
      return value;
    }
    default:
      return unexpected(MessagesError::unreadable(fmt::format("column {} is not text", index)));
  }
}

Expected<std::optional<std::int64_t>, MessagesError> column_int(const Statement& row, int index) {
  sqlite3_stmt* s = row.handle();
  TRY_VOID(check_column_index(s, index));
  switch (sqlite3_column_type(s, index)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(s, index));
    default:
      return unexpected(MessagesError::unreadable(fmt::format("column {} is not an integer", index)));
  }
}

// For columns where NULL is not acceptable: it becomes an error here, while column_int passes it
// on as an absent value.
Expected<std::int64_t, MessagesError> required_int(const Statement& row, int index) {
  auto value = TRY(column_int(row, index));
  if (!value) return unexpected(MessagesError::unreadable(fmt::format("column {} is NULL", index)));
  return *value;
}

std::string id_text(std::int64_t id) { return fmt::format("{}", id); }

}  // namespace tarnik::messages
