/*
 * Wraps one SQLite connection to a file in its own temporary folder and turns SQLite's error codes
 * into exceptions. Rows go in through prepared statements built from quoted names and numbered
 * slots, while schema changes and raw SQL go through exec(). State holds the connection, the
 * folder and a cache of each table's columns, which insert() uses to drop columns that a table
 * lacks and exec() empties. In WAL mode the database file alone lags behind the connection, so
 * bytes() checkpoints first and wal_snapshot() reads both files as they stand.
 */
#include "tests/support/fixture_database.hpp"

#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <sqlite3.h>

namespace tarnik::test_support {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw std::runtime_error(fmt::format("fixture database: {}: {}", what, sqlite3_errmsg(db)));
}

// Quotes a name as an SQL identifier, doubling each quote inside it: a"b becomes "a""b".
std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

bool is_rowid(std::string_view name) {
  return name.size() == 5 && (name[0] | 0x20) == 'r' && (name[1] | 0x20) == 'o' &&
         (name[2] | 0x20) == 'w' && (name[3] | 0x20) == 'i' && (name[4] | 0x20) == 'd';
}

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
      fail(db, sql);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const SqlValue& value) {
    // SQLITE_TRANSIENT makes SQLite copy text and blobs during the call, so the caller's value
    // need not outlive the statement.
    int rc = std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(stmt_, index);
          else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(stmt_, index, v);
          else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(stmt_, index, v);
          else if constexpr (std::is_same_v<T, std::string>)
            return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          else return sqlite3_bind_blob64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT);
        },
        value);
    if (rc != SQLITE_OK) fail(db_, "bind");
  }

  // True while there is a row to read.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail(db_, sqlite3_sql(stmt_));
    return false;
  }

  std::string text(int column) {
    // The text is fetched before its length because this call may convert the value to UTF-8, and
    // the byte count must be that of the converted form. NULL comes back as an empty string.
    auto* p = sqlite3_column_text(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, column)) : "";
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

struct FixtureDatabase::State {
  TempDir folder;
  fs::path file;
  sqlite3* db = nullptr;
  bool wal = false;
  // Column names of each table as PRAGMA table_info lists them; dropped whenever exec() may have
  // changed the schema.
  std::map<std::string, std::set<std::string>, std::less<>> columns;

  // The body of a destructor runs before the members are destroyed, so the connection closes
  // before `folder` deletes the file beneath it. Closing a null handle does nothing.
  ~State() { sqlite3_close_v2(db); }

  const std::set<std::string>& table_columns(std::string_view table) {
    auto found = columns.find(table);
    if (found != columns.end()) return found->second;
    std::set<std::string> names;
    Statement info(db, fmt::format("PRAGMA table_info({})", sql_name(table)));
    while (info.step()) names.insert(info.text(1));
    if (names.empty())
      throw std::runtime_error(fmt::format("fixture database: there is no table {} in this layout", table));
    return columns.emplace(std::string(table), std::move(names)).first->second;
  }
};

FixtureDatabase::FixtureDatabase(std::string_view file_name, const DatabaseOptions& options)
    : state_(std::make_unique<State>()) {
  std::uint32_t size = options.page_size;
  // SQLite ignores a page size it does not allow, so it is refused here. A power of two shares no
  // bit with the number below it: 4096 & 4095 is 0, but 1000 & 999 is 992.
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0)
    throw std::invalid_argument(fmt::format("fixture database: page size {} is not allowed", size));

  state_->file = state_->folder.path / file_name;

  if (sqlite3_open_v2(state_->file.c_str(), &state_->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK)
    fail(state_->db, "open");
  // The page size must come before start_wal() and the first table, as SQLite will not change it
  // in WAL mode.
  exec(fmt::format("PRAGMA page_size = {}; PRAGMA journal_mode = DELETE;", size));
  if (options.wal) start_wal();
}

FixtureDatabase::~FixtureDatabase() = default;
FixtureDatabase::FixtureDatabase(FixtureDatabase&&) noexcept = default;
FixtureDatabase& FixtureDatabase::operator=(FixtureDatabase&&) noexcept = default;

void FixtureDatabase::exec(std::string_view sql) {
  // Cleared before the SQL runs, since a batch that fails halfway may already have changed the
  // schema.
  state_->columns.clear();
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string why = message ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error(fmt::format("fixture database: {}: {}", sql, why));
  }
}

// Keeping guid and text for the table message gives INSERT INTO "message" ("guid", "text") VALUES
// (?1, ?2). Names other than ROWID must match the declared spelling exactly, case included, or
// they are dropped. When nothing is kept, DEFAULT VALUES is used because SQL has no empty column
// list.
std::int64_t FixtureDatabase::insert(std::string_view table, std::span<const SqlColumn> columns) {
  const auto& present = state_->table_columns(table);
  std::vector<const SqlColumn*> kept;
  for (const auto& column : columns)
    if (is_rowid(column.name) || present.contains(column.name)) kept.push_back(&column);

  std::string names, slots;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    names += (i ? ", " : "") + sql_name(kept[i]->name);
    slots += fmt::format("{}?{}", i ? ", " : "", i + 1);
  }
  std::string sql = kept.empty()
                        ? fmt::format("INSERT INTO {} DEFAULT VALUES", sql_name(table))
                        : fmt::format("INSERT INTO {} ({}) VALUES ({})", sql_name(table), names, slots);
  Statement insert(state_->db, sql);
  for (std::size_t i = 0; i < kept.size(); ++i) insert.bind(static_cast<int>(i + 1), kept[i]->value);
  insert.step();
  return sqlite3_last_insert_rowid(state_->db);
}

void FixtureDatabase::update(std::string_view table, std::int64_t rowid,
                             std::initializer_list<SqlColumn> columns) {
  std::string sets;
  int slot = 0;
  for (const auto& column : columns) {
    ++slot;
    sets += fmt::format("{}{} = ?{}", slot > 1 ? ", " : "", sql_name(column.name), slot);
  }
  // The ROWID takes the slot after the last column: with two columns set, they are ?1 and ?2 and
  // the row is ?3.
  Statement update(state_->db, fmt::format("UPDATE {} SET {} WHERE ROWID = ?{}", sql_name(table), sets, slot + 1));
  slot = 0;
  for (const auto& column : columns) update.bind(++slot, column.value);
  update.bind(slot + 1, rowid);
  update.step();
  // SQLite counts a matched row as changed even when its values stay the same, so a count other
  // than 1 means that the row does not exist.
  if (sqlite3_changes(state_->db) != 1)
    throw std::runtime_error(fmt::format("fixture database: {} has no row {}", table, rowid));
}

void FixtureDatabase::start_wal() {
  Statement mode(state_->db, "PRAGMA journal_mode = WAL");
  if (!mode.step() || mode.text(0) != "wal") fail(state_->db, "cannot enter WAL mode");
  // By default SQLite checkpoints by itself once the log reaches 1000 pages, which would move
  // changes into the database file unasked.
  exec("PRAGMA wal_autocheckpoint = 0");
  state_->wal = true;
}

void FixtureDatabase::checkpoint() {
  if (sqlite3_wal_checkpoint_v2(state_->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
    fail(state_->db, "checkpoint");
}

bool FixtureDatabase::in_wal_mode() const { return state_->wal; }

Bytes FixtureDatabase::bytes() {
  if (state_->wal) checkpoint();
  return read_file(state_->file);
}

WalSnapshot FixtureDatabase::wal_snapshot() const {
  if (!state_->wal) throw std::logic_error("fixture database: wal_snapshot() outside WAL mode");
  return {read_file(state_->file), read_file(state_->file.string() + "-wal")};
}

const std::filesystem::path& FixtureDatabase::path() const { return state_->file; }

void FixtureDatabase::create_table(std::string_view table, std::span<const ColumnDef> columns) {
  std::string body;
  for (const auto& column : columns)
    body += fmt::format("{}{} {}", body.empty() ? "" : ", ", sql_name(column.name), column.type);
  exec(fmt::format("CREATE TABLE {} ({})", sql_name(table), body));
}

}  // namespace tarnik::test_support
