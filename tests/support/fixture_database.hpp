// A real SQLite database file in a private temporary folder, for building test fixtures. The
// messages and address-book builders are made on it; tests use it through them.
//
// Every call either succeeds or throws std::runtime_error naming the statement and SQLite's message:
// a fixture that cannot be built is a broken test, and GoogleTest reports the exception as a failure.
// The folder and everything in it is removed when the object is destroyed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tests/support/files.hpp"

namespace tarnik::test_support {

// One value bound as it is: nullptr is NULL, and each alternative keeps its SQLite storage class
// (a text column may thus hold a blob, or an integer column a text).
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Bytes>;

struct SqlColumn {
  std::string name;
  SqlValue value;
};

// One column of a schema definition; `type` is everything after the name ("INTEGER", "TEXT", ...).
struct ColumnDef {
  std::string_view name;
  std::string_view type;
};

struct DatabaseOptions {
  // 512 to 65536, a power of two; applied before the first table is made.
  std::uint32_t page_size = 4096;
  // Write-ahead log from the start (with automatic checkpoints off); otherwise journal mode DELETE
  // until start_wal().
  bool wal = false;
};

// The two files of a database in write-ahead-log mode, read while the connection is open.
struct WalSnapshot {
  Bytes database;
  Bytes wal;
};

class FixtureDatabase {
 public:
  // Creates `file_name` in a new private temporary folder with the page size of `options`.
  FixtureDatabase(std::string_view file_name, const DatabaseOptions& options);
  ~FixtureDatabase();
  FixtureDatabase(FixtureDatabase&&) noexcept;
  FixtureDatabase& operator=(FixtureDatabase&&) noexcept;

  // Runs one or more statements that return no rows (schema changes, odd updates).
  void exec(std::string_view sql);

  // Inserts one row and returns its ROWID. Columns the table lacks are left out, so one fixture can
  // be written into every layout; a missing table throws. Columns not given are NULL.
  std::int64_t insert(std::string_view table, std::span<const SqlColumn> columns);
  std::int64_t insert(std::string_view table, std::initializer_list<SqlColumn> columns) {
    return insert(table, std::span<const SqlColumn>(columns.begin(), columns.size()));
  }

  // Sets columns of the row with this ROWID (columns the table lacks throw here).
  void update(std::string_view table, std::int64_t rowid, std::initializer_list<SqlColumn> columns);

  // Switches to write-ahead-log mode with automatic checkpoints off: from here on, changes stay in
  // the -wal file until checkpoint() or bytes().
  void start_wal();
  void checkpoint();  // copies the -wal into the database file (TRUNCATE mode)
  bool in_wal_mode() const;

  // The database file, complete: in WAL mode everything is checkpointed into it first (its header
  // then still says WAL).
  Bytes bytes();
  // The database file and its -wal as they are on disk now (WAL mode only); the -wal keeps every
  // change since the last checkpoint.
  WalSnapshot wal_snapshot() const;

  const std::filesystem::path& path() const;

 protected:
  void create_table(std::string_view table, std::span<const ColumnDef> columns);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnik::test_support
