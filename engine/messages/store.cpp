/*
 * Builds a Store from database bytes held in memory. open_store fingerprints each file, then
 * read_messages_database replays the log, opens the image, records the integrity check, checks the
 * layout and loads the handles; the address book follows if one was given. Order matters
 * throughout: replay changes the image and frees the log, so fingerprints and sizes must describe
 * the bytes as they were before it. Missing required tables or columns fail the opening, while
 * missing optional ones become schema notes.
 */
#include "engine/messages/store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "engine/core/encoding.hpp"
#include "engine/core/hash.hpp"

namespace tarnik::messages {
namespace {

// A table without which the database is refused, with the columns it must have.
struct RequiredTable {
  const char* name;
  std::vector<const char*> columns;
};

const RequiredTable kRequiredLayout[] = {
    {"message", {"ROWID", "guid", "date", "is_from_me", "handle_id"}},
    {"chat", {"ROWID", "guid", "chat_identifier"}},
    {"handle", {"ROWID", "id"}},
    {"chat_message_join", {"chat_id", "message_id"}},
    {"chat_handle_join", {"chat_id", "handle_id"}},
};

// Absence of one of these adds a schema note and nothing more; message_column then puts NULL in
// its place, so queries keep the same shape.
const char* const kOptionalMessageColumns[] = {
    "text", "attributedBody", "date_read", "date_delivered", "date_edited", "date_retracted",
    "service", "associated_message_guid", "associated_message_type", "thread_originator_guid",
    "message_summary_info", "item_type", "error", "is_read", "is_delivered",
};

// SQLite gives a single row "ok" for a sound database and otherwise one row per problem; the rows
// are joined as "first; second". Findings are returned as text, not as an error.
Expected<std::string, MessagesError> run_quick_check(sqlite3* connection) {
  auto statement = TRY(Statement::prepare(connection, "PRAGMA quick_check"));
  std::string joined;
  while (TRY(statement.step())) {
    auto row = TRY(column_text(statement, 0));
    if (!joined.empty()) joined += "; ";
    joined += row.value_or("");
  }
  return joined;
}

// Stops at the first thing missing. The table is looked up before its columns, so the error names
// an absent table instead of one of its columns.
Expected<void, MessagesError> check_required_layout(sqlite3* connection) {
  for (const auto& table : kRequiredLayout) {
    bool exists = TRY(table_exists(connection, table.name));
    if (!exists) return unexpected(MessagesError::unknown_layout(fmt::format("the {} table is missing", table.name)));
    auto columns = TRY(table_columns(connection, table.name));
    for (const char* column : table.columns) {
      if (std::string_view(column) == "ROWID") continue;  // the implicit rowid
      if (!has_column(columns, column))
        return unexpected(MessagesError::unknown_layout(fmt::format("{}.{} is missing", table.name, column)));
    }
  }
  return {};
}

Expected<std::unordered_map<std::int64_t, HandleEntry>, MessagesError> read_handles(sqlite3* connection) {
  auto columns = TRY(table_columns(connection, "handle"));
  // Selecting a literal NULL when there is no service column keeps the result at three columns, so
  // the reads by position below work for both layouts.
  auto statement = TRY(Statement::prepare(
      connection, fmt::format("SELECT ROWID, id, {} FROM handle", has_column(columns, "service") ? "service" : "NULL")));
  std::unordered_map<std::int64_t, HandleEntry> handles;
  while (TRY(statement.step())) {
    auto rowid = TRY(column_int(statement, 0));
    if (!rowid) return unexpected(MessagesError::unreadable("a handle has no row id"));
    auto id = TRY(column_text(statement, 1));
    auto service = TRY(column_text(statement, 2));
    handles[*rowid] = HandleEntry{id.value_or(""), std::move(service)};
  }
  return handles;
}

// Replays a log when one was given; the log bytes are released either way, once its own hashing
// (if still at work) is done with them.
Expected<std::optional<WalReplay>, MessagesError> replay_if_given(std::vector<std::uint8_t>& image,
                                                                  std::optional<std::vector<std::uint8_t>>& wal,
                                                                  core::Sha256Beside* image_hashing = nullptr,
                                                                  core::Sha256Beside* wal_hashing = nullptr) {
  // No log is a success with an empty result, which callers can tell apart from a replay that
  // failed.
  if (!wal) return std::optional<WalReplay>{};
  auto replay = replay_wal(image, *wal, image_hashing);
  // The hashing reads the log's own bytes, so they cannot be freed until it is done. The replay's
  // error is held back until after this for the same reason.
  if (wal_hashing != nullptr) wal_hashing->wait();
  // Swapping with a temporary gives the memory back, which clear() need not do. The optional
  // itself still holds a vector, now empty, so the log's size has to be taken before this call.
  std::vector<std::uint8_t>().swap(*wal);
  if (!replay) return unexpected(std::move(replay).error());
  return std::optional<WalReplay>(std::move(*replay));
}

// A size counts as different only when one was recorded: 4096 bytes against a recorded 4000 sets
// the flag, no recorded size leaves it false.
SourceFile source_file(std::string name, std::uint64_t bytes, std::optional<std::uint64_t> recorded_size,
                       const core::Sha256Digest& sha256) {
  return SourceFile{std::move(name), bytes, core::hex_encode(sha256), recorded_size,
                    recorded_size.has_value() && *recorded_size != bytes};
}

// The record of a file whose fingerprint was still being taken.
Expected<SourceFile, MessagesError> finish_source_file(std::string name, std::uint64_t bytes,
                                                       std::optional<std::uint64_t> recorded_size,
                                                       core::Sha256Beside& hashing) {
  // Waits for the digest of the bytes as they were read. The caller passes the size because by now
  // the vector may have been changed, moved or emptied.
  auto digest = hashing.finish();
  if (!digest) return unexpected(MessagesError::unreadable(digest.error().text()));
  return source_file(std::move(name), bytes, recorded_size, *digest);
}

}  // namespace

Expected<SourceFile, MessagesError> make_source_file(std::string name, std::span<const std::uint8_t> bytes,
                                                     std::optional<std::uint64_t> recorded_size,
                                                     const std::optional<core::Sha256Digest>& sha256) {
  // A digest that was handed in is taken as it is, without reading the bytes again. Wrapping it in
  // Expected gives both branches one type and one error path.
  auto digest = sha256 ? Expected<core::Sha256Digest, core::IoError>(*sha256) : core::sha256(bytes);
  if (!digest) return unexpected(MessagesError::unreadable(digest.error().text()));
  return source_file(std::move(name), bytes.size(), recorded_size, *digest);
}

// The result is SQL text for a query that names the message table "m": date_edited gives
// m."date_edited" when present and NULL otherwise. It relies on message_columns, so the store must
// have been opened first.
std::string message_column(const Store& store, std::string_view name) {
  return has_column(store.message_columns, name) ? fmt::format("m.\"{}\"", name) : "NULL";
}

namespace {

// The messages database: the log applied, the image opened, the integrity check, the layout and the
// handles.
Expected<void, MessagesError> read_messages_database(Store& store, StoreSources& sources,
                                                     core::Sha256Beside* sms_db_hashing,
                                                     core::Sha256Beside* wal_hashing) {
  // The log goes in before the image is opened, so that SQLite sees the pages it holds. Both
  // hashings are passed along because this step changes the image and frees the log.
  store.sms_db_wal_replay = TRY(replay_if_given(sources.sms_db_bytes, sources.sms_db_wal_bytes, sms_db_hashing, wal_hashing));
  // Taken after the replay and before the move below empties the vector, so it can differ from the
  // size recorded for sms.db.
  store.image_bytes = sources.sms_db_bytes.size();
  store.image = TRY(open_image(std::move(sources.sms_db_bytes), sms_db_hashing));
  sqlite3* db = store.image.connection();

  // The integrity check is recorded, never judged.
  store.quick_check = TRY(run_quick_check(db));

  // The layout: the tables the reader needs, and which optional tables and columns are there.
  TRY_VOID(check_required_layout(db));
  // The layout check has already shown that this table exists. These columns also decide what
  // message_column returns later.
  store.message_columns = TRY(table_columns(db, "message"));
  for (const char* column : kOptionalMessageColumns)
    if (!has_column(store.message_columns, column))
      store.schema_notes.push_back(fmt::format("message.{} is not in this database", column));

  bool has_attachment_table = TRY(table_exists(db, "attachment"));
  // Attachments count as present only with both the table and its join table; otherwise the flag
  // keeps its default of false.
  if (has_attachment_table) store.has_attachments = TRY(table_exists(db, "message_attachment_join"));
  if (!store.has_attachments) store.schema_notes.push_back("there is no attachment table");

  store.has_recently_deleted = TRY(table_exists(db, "chat_recoverable_message_join"));
  if (!store.has_recently_deleted)
    store.schema_notes.push_back(
        "there is no Recently Deleted table (chat_recoverable_message_join): iOS before 16");

  // Tables covered by the layout check are read with table_columns; the two that may be absent go
  // through optional_table_columns.
  store.chat_columns = TRY(table_columns(db, "chat"));
  store.attachment_columns = TRY(optional_table_columns(db, "attachment"));
  store.chat_message_join_columns = TRY(table_columns(db, "chat_message_join"));
  store.recoverable_join_columns = TRY(optional_table_columns(db, "chat_recoverable_message_join"));
  store.has_recoverable_parts = TRY(table_exists(db, "recoverable_message_part"));

  // The handles by row id.
  store.handles = TRY(read_handles(db));
  return {};
}

}  // namespace

// The sources are taken by value because they are used up: images are moved into their connections
// and logs are freed after replay. A failure at any step returns no store.
Expected<Store, MessagesError> open_store(StoreSources sources, std::uint16_t own_calling_code) {
  Store store;
  store.own_calling_code = own_calling_code;
  // Fingerprints still being taken over the bytes as read. Declared after the store, so that they
  // stop before the image is released.
  std::optional<core::Sha256Beside> sms_db_hashing = std::move(sources.sms_db_hashing);
  std::optional<core::Sha256Beside> wal_hashing = std::move(sources.sms_db_wal_hashing);
  // Moving from an optional leaves it engaged, so both are reset to keep no moved-from hashing in
  // the sources.
  sources.sms_db_hashing.reset();
  sources.sms_db_wal_hashing.reset();
  // Both sizes are taken now because the replay may change the image's length and leaves the log
  // empty; finish_source_file needs them afterwards.
  const std::uint64_t sms_db_size = sources.sms_db_bytes.size();
  const std::uint64_t wal_size = sources.sms_db_wal_bytes ? sources.sms_db_wal_bytes->size() : 0;
  // Without a log there is no file to record, so a hashing for it is dropped and sms_db_wal stays
  // empty.
  if (!sources.sms_db_wal_bytes) wal_hashing.reset();

  // The files' fingerprints (those not still being taken), the write-ahead log applied, and the
  // database opened in memory.
  if (!sms_db_hashing)
    store.sms_db = TRY(make_source_file("sms.db", sources.sms_db_bytes, sources.sms_db_recorded_size, sources.sms_db_sha256));
  // Like the image's, this fingerprint has to come before the replay, which frees the log's bytes.
  if (sources.sms_db_wal_bytes && !wal_hashing)
    store.sms_db_wal = TRY(make_source_file("sms.db-wal", *sources.sms_db_wal_bytes, sources.sms_db_wal_recorded_size,
                                            sources.sms_db_wal_sha256));
  // The outcome is kept instead of returned at once, so the hashings can be finished first and an
  // error from them is the one reported.
  auto read = read_messages_database(store, sources, sms_db_hashing ? &*sms_db_hashing : nullptr,
                                     wal_hashing ? &*wal_hashing : nullptr);
  // The fingerprints still being taken are finished; one that cannot be taken is the failure, as it
  // is when taken before the rest.
  if (sms_db_hashing)
    store.sms_db = TRY(finish_source_file("sms.db", sms_db_size, sources.sms_db_recorded_size, *sms_db_hashing));
  if (wal_hashing)
    store.sms_db_wal = TRY(finish_source_file("sms.db-wal", wal_size, sources.sms_db_wal_recorded_size, *wal_hashing));
  if (!read) return unexpected(std::move(read).error());

  // The address book, opened only while it is read.
  if (sources.address_book_bytes) {
    // Fingerprinted before the replay below changes the bytes. No hashing runs beside this file,
    // so the replay and the opening get none to look after.
    store.address_book = TRY(make_source_file("AddressBook.sqlitedb", *sources.address_book_bytes,
                                              sources.address_book_recorded_size, sources.address_book_sha256));
    if (sources.address_book_wal_bytes)
      store.address_book_wal = TRY(make_source_file("AddressBook.sqlitedb-wal", *sources.address_book_wal_bytes,
                                                    sources.address_book_wal_recorded_size,
                                                    sources.address_book_wal_sha256));
    store.address_book_wal_replay = TRY(replay_if_given(*sources.address_book_bytes, sources.address_book_wal_bytes));
    OpenImage address_book = TRY(open_image(std::move(*sources.address_book_bytes)));
    auto contacts = read_contacts(address_book.connection(), own_calling_code);
    // Closed before the result is checked, so the connection goes away whether or not the contacts
    // could be read.
    close_image(address_book);
    if (!contacts) return unexpected(std::move(contacts).error());
    // The count must be read before the next line moves the contacts away. Without an address book
    // both fields stay empty, which differs from a book with 0 cards.
    store.contacts_with_names = contacts->cards.size();
    store.contact_index = std::move(*contacts);
  }
  return store;
}

}  // namespace tarnik::messages
