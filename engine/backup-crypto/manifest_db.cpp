/*
 * Answers what a backup's index says about each wanted file, running SQLite over the kept copy
 * instead of over a decrypted file on disk. lookup_manifest_files drives it: it opens the index
 * plain or decrypting, checks the header, registers a VFS over the open file and connects
 * read-only. Each wanted file then goes through query_path_rows and query_identity, and
 * decide_entry reconciles the two results into an entry. The VFS and the queries share one
 * CipherVfsState, so that a failed read of the kept copy is reported as itself and not as the
 * SQLite code it caused. The first error ends the whole lookup.
 */
#include "engine/backup-crypto/manifest_db.hpp"

#include <array>

#include <fmt/format.h>
#include <sqlite3.h>

#include "engine/backup-crypto/cipher_file.hpp"
#include "engine/core/bytes.hpp"
#include "engine/core/hash.hpp"

namespace tarnik::backup {
namespace {

// The order matters: lookup_manifest_files answers in the order of its list, so with this one
// entry 0 is sms.db and entry 4 the address book's -wal. The lookup does not consult the third
// value; a missing sms.db gives an empty entry like any other.
constexpr WantedFile kWanted[] = {
    {"HomeDomain", "Library/SMS/sms.db", true},
    {"HomeDomain", "Library/SMS/sms.db-wal", false},
    {"HomeDomain", "Library/SMS/sms.db-shm", false},
    {"HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", false},
    {"HomeDomain", "Library/AddressBook/AddressBook.sqlitedb-wal", false},
};

constexpr char kManifestDb[] = "Manifest.db";
// SQLite's smallest page is 512 bytes and a database has at least one page. Passing this check
// also means the 100 header bytes can be read.
constexpr std::uint64_t kSmallestDatabase = 512;
constexpr std::size_t kHeaderSize = 100;
// Bound as ?3 of the path query, so a larger blob is measured but not fetched.
constexpr std::int64_t kLargestRecord = 102400;
// Ten times the record limit and more, so an oversized record still gets its own message; only a
// value beyond this makes SQLite itself give up with SQLITE_TOOBIG.
constexpr int kLargestValue = 1048576;
// immutable=1 tells SQLite that the file cannot change, so it takes no locks and looks for no
// journal or WAL. It is honoured only because the open call passes SQLITE_OPEN_URI.
constexpr char kUri[] = "file:Manifest.db?immutable=1";
// Temporary data stays in memory because the VFS serves just the main database, and mmap_size 0
// keeps reads going through the VFS. A negative cache_size counts KiB, so the page cache is
// limited to 2 MiB. The last two make SQLite distrust functions used in the file's schema and
// check cell sizes as pages are loaded.
constexpr char kSettings[] =
    "PRAGMA query_only = ON;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA cache_size = -2048;"
    "PRAGMA mmap_size = 0;"
    "PRAGMA trusted_schema = OFF;"
    "PRAGMA cell_size_check = ON;";
// The unary + keeps SQLite from using an index on domain, leaving relativePath to choose the
// search. There is no LIMIT, since a duplicate row has to be noticed. query_path_rows reads these
// four columns by position.
constexpr char kPathQuery[] =
    "SELECT fileID, flags, length(file), CASE WHEN length(file) <= ?3 THEN file END FROM Files "
    "WHERE relativePath = ?1 AND +domain = ?2";
constexpr char kIdentityQuery[] = "SELECT domain, relativePath FROM Files WHERE fileID = ?1";

// One row of the path query.
struct FileRow {
  std::string file_id;
  std::int64_t flags = 0;
  // Kept apart from the record to tell two cases with no record: a null file has no length either,
  // while a blob of 200000 bytes has a length but was not fetched.
  std::optional<std::int64_t> record_length;
  std::optional<std::vector<std::uint8_t>> record;
};

struct IdentityRow {
  // A null column stays empty here and so compares unequal to any wanted name, which decide_entry
  // reports as a disagreement.
  std::optional<std::string> domain;
  std::optional<std::string> path;
};

// The connection, closed when dropped (a failure to close is then ignored).
struct Connection {
  sqlite3* db = nullptr;
  // Covers the early returns, a failed open included, since SQLite may hand out a connection even
  // then. Closing a null pointer does nothing.
  ~Connection() { sqlite3_close_v2(db); }
  // Closes now; false when SQLite refused.
  bool close() {
    // Unlike sqlite3_close_v2, this refuses while a statement is unfinalized. The pointer is then
    // kept for the destructor; on success it is cleared so that the connection is not closed
    // twice.
    if (sqlite3_close(db) != SQLITE_OK) return false;
    db = nullptr;
    return true;
  }
};

// A statement on Manifest.db; its failures are mapped with the VFS's state (map_sqlite_error).
class Query {
 public:
  static Expected<Query, BackupError> prepare(sqlite3* db, const char* sql, CipherVfsState& state) {
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (code != SQLITE_OK) return unexpected(map_sqlite_error(state, code));
    return Query(statement, state);
  }
  // The source is left with a null statement, whose finalizing does nothing, so the statement is
  // finalized once.
  Query(Query&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)), state_(other.state_) {}
  Query& operator=(Query&&) = delete;
  ~Query() { sqlite3_finalize(statement_); }

  // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so the text must outlive the
  // query. The length is passed, so a view without a terminating zero will do. Parameter indexes
  // start at 1, column indexes at 0.
  Expected<void, BackupError> bind_text(int index, std::string_view text) {
    return check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
  }
  Expected<void, BackupError> bind_int(int index, std::int64_t value) {
    return check(sqlite3_bind_int64(statement_, index, value));
  }
  // True when a row is ready.
  Expected<bool, BackupError> step() {
    int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    return unexpected(map_sqlite_error(state_, code));
  }
  // A value of an unexpected shape.
  BackupError unexpected_shape() const { return map_sqlite_error(state_, std::nullopt); }

  int type(int column) const { return sqlite3_column_type(statement_, column); }
  // Check the type first: a NULL column gives a null pointer, from which no string may be built.
  // The text is fetched before its length because fetching may convert the value and change its
  // size.
  std::string text(int column) const {
    const auto* bytes = sqlite3_column_text(statement_, column);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }
  // For an empty blob SQLite returns a null pointer and length 0, which gives an empty vector.
  std::vector<std::uint8_t> blob(int column) const {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    return std::vector<std::uint8_t>(bytes, bytes + sqlite3_column_bytes(statement_, column));
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }

  Expected<std::optional<std::string>, BackupError> optional_text(int column) const {
    if (type(column) == SQLITE_NULL) return std::nullopt;
    if (type(column) != SQLITE_TEXT) return unexpected(unexpected_shape());
    return text(column);
  }

 private:
  Query(sqlite3_stmt* statement, CipherVfsState& state) : statement_(statement), state_(state) {}
  Expected<void, BackupError> check(int code) {
    if (code != SQLITE_OK) return unexpected(map_sqlite_error(state_, code));
    return {};
  }
  sqlite3_stmt* statement_;
  CipherVfsState& state_;
};

Expected<std::vector<FileRow>, BackupError> query_path_rows(sqlite3* db, const WantedFile& wanted,
                                                            CipherVfsState& state) {
  auto query = TRY(Query::prepare(db, kPathQuery, state));
  TRY_VOID(query.bind_text(1, wanted.path));
  TRY_VOID(query.bind_text(2, wanted.domain));
  TRY_VOID(query.bind_int(3, kLargestRecord));
  std::vector<FileRow> rows;
  while (TRY(query.step())) {
    // SQLite columns can hold values of other types than declared, and the accessors convert
    // silently: flags of 'one' would read as 0. The types are therefore checked before a value is
    // taken.
    if (query.type(0) != SQLITE_TEXT || query.type(1) != SQLITE_INTEGER) return unexpected(query.unexpected_shape());
    FileRow row{query.text(0), query.integer(1), {}, {}};
    if (query.type(2) == SQLITE_INTEGER) row.record_length = query.integer(2);
    else if (query.type(2) != SQLITE_NULL) return unexpected(query.unexpected_shape());
    // NULL here means either no record or one over the limit; record_length tells which.
    if (query.type(3) == SQLITE_BLOB) row.record = query.blob(3);
    else if (query.type(3) != SQLITE_NULL) return unexpected(query.unexpected_shape());
    rows.push_back(std::move(row));
  }
  return rows;
}

Expected<std::optional<IdentityRow>, BackupError> query_identity(sqlite3* db, std::string_view file_id,
                                                                 CipherVfsState& state) {
  auto query = TRY(Query::prepare(db, kIdentityQuery, state));
  TRY_VOID(query.bind_text(1, file_id));
  // One step only: should several rows share the fileID, the first one SQLite returns decides.
  bool found = TRY(query.step());
  if (!found) return std::nullopt;
  IdentityRow row;
  row.domain = TRY(query.optional_text(0));
  row.path = TRY(query.optional_text(1));
  return row;
}

// The entry of one wanted file from what the two queries found.
Expected<ManifestEntry, BackupError> decide_entry(const WantedFile& wanted, const std::string& file_id,
                                                  std::vector<FileRow>& rows, const std::optional<IdentityRow>& identity) {
  const std::string name = display_name_of(wanted.domain, wanted.path);
  // No row by path is normal for a file that was not backed up, but only if its fileID is unknown
  // too.
  if (rows.empty()) {
    if (identity) return unexpected(damaged(fmt::format("{}: its fileID is in the index under another name", name)));
    return ManifestEntry{};
  }
  if (rows.size() > 1) return unexpected(damaged(fmt::format("{}: the index has {} rows for it", name, rows.size())));
  FileRow& row = rows.front();
  // Compared before the identity is looked at, so a row with a foreign fileID is reported as that
  // and not as a general disagreement.
  if (row.file_id != file_id)
    return unexpected(damaged(fmt::format("{}: the index's fileID does not match its domain and path", name)));
  // The row already carries the right fileID, so this fails when another row with the same fileID
  // was returned first.
  if (!identity || identity->domain != wanted.domain || identity->path != wanted.path)
    return unexpected(damaged(fmt::format("{}: the index disagrees with itself about this file", name)));
  if (row.flags != 1)
    return unexpected(damaged(fmt::format("{}: the index says this is not a regular file (flags {})", name, row.flags)));
  if (!row.record_length) return unexpected(damaged(fmt::format("{}: the index row has no file record", name)));
  if (!row.record) {
    if (*row.record_length > kLargestRecord)
      return unexpected(damaged(fmt::format("{}: its record is {} bytes", name, *row.record_length)));
    return unexpected(damaged(fmt::format("{}: the index row has no file record", name)));
  }
  auto record = parse_file_record(*row.record);
  if (!record) return unexpected(damaged(fmt::format("{}: file record: {}", name, record.error().detail())));
  // A record that holds no path is accepted; only a different path is damage.
  if (record->relative_path && *record->relative_path != wanted.path)
    return unexpected(damaged(fmt::format("{}: the file record names a different path", name)));
  return ManifestEntry{row.file_id, std::move(*record)};
}

// The Manifest.db reader: plain, or decrypting with the key.
Expected<CipherFile, BackupError> open_manifest_file(const FileSource& source,
                                                     std::optional<std::span<const std::uint8_t, kAesKeySize>> key,
                                                     std::uint64_t kept_length) {
  if (!key) return open_plain_file(source, kManifestDb, kept_length);
  auto schedule = expand_aes_key(*key);
  if (!schedule) return unexpected(BackupError::io(std::move(schedule).error()));
  // Manifest.db's own wording of the checks open_cipher_file makes: with the length checked here,
  // the only damage it can find is the padding.
  if (kept_length == 0) return unexpected(damaged("Manifest.db is empty"));
  if (kept_length % kAesBlock != 0)
    return unexpected(damaged(
        fmt::format("Manifest.db is {} bytes, not a whole number of 16-byte blocks (cut short?)", kept_length)));
  auto file = open_cipher_file(source, kManifestDb, std::move(*schedule), kZeroIv, kept_length, kManifestDb);
  // Only damage is reworded; a failure to read the kept copy passes through unchanged.
  if (!file && file.error().kind() == BackupError::Kind::Damaged)
    return unexpected(damaged("Manifest.db's last block does not end with valid padding (cut short or damaged?)"));
  return file;
}

Expected<void, BackupError> check_header(const CipherFile& file) {
  const std::uint64_t length = file.plaintext_length();
  if (length < kSmallestDatabase) return unexpected(damaged("Manifest.db is too small to be a database"));
  std::array<std::uint8_t, kHeaderSize> header;
  auto read = read_cipher_at(file, 0, header);
  if (!read) return unexpected(BackupError::io(std::move(read).error()));
  constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  if (!std::equal(std::begin(kMagic), std::end(kMagic), header.begin()))
    return unexpected(damaged("Manifest.db did not decrypt to an SQLite database"));
  std::uint32_t stored = *core::read_be<std::uint16_t>(header, 16);
  // 65536 does not fit in 16 bits, so the format stores it as 1.
  std::uint64_t page_size = stored == 1 ? 65536 : stored;
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 1000 & 999 is
  // 992.
  if (page_size < 512 || (page_size & (page_size - 1)) != 0)
    return unexpected(damaged(fmt::format("Manifest.db has an impossible page size ({})", stored)));
  if (length % page_size != 0)
    return unexpected(damaged(fmt::format("Manifest.db is {} bytes, not a whole number of {}-byte pages", length, page_size)));
  std::uint64_t pages = *core::read_be<std::uint32_t>(header, 28);
  bool count_valid = pages != 0 && *core::read_be<std::uint32_t>(header, 92) == *core::read_be<std::uint32_t>(header, 24);
  // In 64 bits the product cannot overflow. Only a file that is too short is refused; one with
  // more pages than the header counts passes.
  if (count_valid && pages * page_size > length)
    return unexpected(damaged(fmt::format("Manifest.db is shorter than its header says ({} pages of {} bytes)", pages, page_size)));
  return {};
}

}  // namespace

std::span<const WantedFile> wanted_manifest_files() { return kWanted; }

Expected<std::string, core::IoError> file_id_of(std::string_view domain, std::string_view path) {
  return keep_file_id(fmt::format("{}-{}", domain, path));
}

Expected<std::string, core::IoError> keep_file_id(std::string_view keep_name) { return core::sha1_hex(keep_name); }

std::string backup_path_of(std::string_view file_id) { return fmt::format("{}/{}", file_id.substr(0, 2), file_id); }

std::string display_name_of(std::string_view domain, std::string_view path) { return fmt::format("{}/{}", domain, path); }

BackupError kept_read_error(std::string_view name, core::IoError error) {
  if (error.kind() == core::IoError::Kind::NotFound) return BackupError::not_kept(std::string(name));
  return BackupError::io(std::move(error));
}

BackupError map_sqlite_error(CipherVfsState& state, std::optional<int> sqlite_code) {
  if (state.read_error) {
    // Moved out and cleared, so that a later failure is not blamed on this read.
    core::IoError error = std::move(*state.read_error);
    state.read_error.reset();
    return BackupError::io(std::move(error));
  }
  if (!sqlite_code) return damaged("reading Manifest.db failed (unexpected value shape)");
  // Extended codes carry their detail above the low byte: SQLITE_IOERR_SHORT_READ is 522, and 522
  // & 0xff is 10, SQLITE_IOERR.
  int primary = *sqlite_code & 0xff;
  switch (primary) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return damaged("Manifest.db is damaged (SQLite found a malformed database)");
    case SQLITE_CANTOPEN:
      return damaged("Manifest.db could not be opened read-only in memory");
    case SQLITE_TOOBIG:
      return damaged("Manifest.db holds a record far larger than any file record");
    default:
      return damaged(fmt::format("reading Manifest.db failed (SQLite error {})", primary));
  }
}

Expected<std::vector<ManifestEntry>, BackupError> lookup_manifest_files(
    const FileSource& source, std::optional<std::span<const std::uint8_t, kAesKeySize>> key,
    std::span<const WantedFile> wanted) {
  auto kept_length = source.file_size(kManifestDb);
  if (!kept_length) return unexpected(kept_read_error(kManifestDb, std::move(kept_length).error()));
  auto file = TRY(open_manifest_file(source, key, *kept_length));
  TRY_VOID(check_header(file));

  // Declared in this order so that the connection closes first, then the VFS goes.
  CipherVfsState state{&file, std::nullopt};
  auto vfs = TRY(CipherVfs::register_vfs(state));
  Connection connection;
  // NOMUTEX drops SQLite's own locking, which is fine while the connection stays inside this call
  // on one thread.
  int code = sqlite3_open_v2(kUri, &connection.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             vfs->name());
  if (code != SQLITE_OK) return unexpected(map_sqlite_error(state, code));
  code = sqlite3_exec(connection.db, kSettings, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return unexpected(map_sqlite_error(state, code));
  // Set before the first query, so it holds for every value the lookup loads from Files.
  sqlite3_limit(connection.db, SQLITE_LIMIT_LENGTH, kLargestValue);

  std::vector<ManifestEntry> entries;
  for (const auto& file_wanted : wanted) {
    auto id = file_id_of(file_wanted.domain, file_wanted.path);
    if (!id) return unexpected(BackupError::io(std::move(id).error()));
    const std::string& file_id = *id;
    auto rows = TRY(query_path_rows(connection.db, file_wanted, state));
    auto identity = TRY(query_identity(connection.db, file_id, state));
    auto entry = TRY(decide_entry(file_wanted, file_id, rows, identity));
    entries.push_back(std::move(entry));
  }
  // The queries were finalized when their functions returned, so nothing should hold the
  // connection. Closing here rather than in the destructor lets a refusal be reported.
  if (!connection.close()) return unexpected(damaged("could not close Manifest.db"));
  return entries;
}

}  // namespace tarnik::backup
