// The opened messages database of one reading.
//
// open_store takes the plain bytes of sms.db and its -wal (and, when contact names are wanted, of
// the address book and its -wal), fingerprints them, replays the logs, opens the messages image
// read-only in memory, records SQLite's integrity check, checks the layout and reads the handle
// map. On failure nothing survives: every connection is closed before its bytes are released.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/core/hash.hpp"
#include "engine/core/sha256_beside.hpp"
#include "engine/messages/contacts.hpp"
#include "engine/messages/errors.hpp"
#include "engine/messages/image.hpp"
#include "engine/messages/wal.hpp"

namespace tarnik::messages {

struct StoreSources {
  std::vector<std::uint8_t> sms_db_bytes;
  std::optional<std::vector<std::uint8_t>> sms_db_wal_bytes;
  std::optional<std::vector<std::uint8_t>> address_book_bytes;
  std::optional<std::vector<std::uint8_t>> address_book_wal_bytes;
  std::optional<std::uint64_t> sms_db_recorded_size;
  std::optional<std::uint64_t> sms_db_wal_recorded_size;
  std::optional<std::uint64_t> address_book_recorded_size;
  std::optional<std::uint64_t> address_book_wal_recorded_size;
  // A file's SHA-256 when whoever read or decrypted the bytes took it on the way, so that they are
  // not gone over again; open_store takes the fingerprint of any file without one itself.
  std::optional<core::Sha256Digest> sms_db_sha256;
  std::optional<core::Sha256Digest> sms_db_wal_sha256;
  std::optional<core::Sha256Digest> address_book_sha256;
  std::optional<core::Sha256Digest> address_book_wal_sha256;
  // sms.db's and its log's SHA-256 when they are still being taken over the bytes above, as they
  // were read (in place of sms_db_sha256 and sms_db_wal_sha256): open_store replays and opens the
  // database meanwhile, keeping for the hashing the original of every byte it changes first, and
  // finishes them before it returns. Declared after the bytes, so that they stop before the bytes
  // are released.
  std::optional<core::Sha256Beside> sms_db_hashing;
  std::optional<core::Sha256Beside> sms_db_wal_hashing;
};

// One source file as the manifest describes it.
struct SourceFile {
  std::string name;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::uint64_t> recorded_size;
  bool size_differs = false;
  bool operator==(const SourceFile&) const = default;
};

struct HandleEntry {
  std::string id;                      // a NULL id reads as ""
  std::optional<std::string> service;  // none when NULL or when handle has no service column
};

struct Store {
  // Declared first so that it is released last.
  std::unordered_map<std::int64_t, HandleEntry> handles;
  SourceFile sms_db;
  std::optional<SourceFile> sms_db_wal;
  std::optional<WalReplay> sms_db_wal_replay;
  std::optional<SourceFile> address_book;
  std::optional<SourceFile> address_book_wal;
  std::optional<WalReplay> address_book_wal_replay;
  std::string quick_check;
  std::uint64_t image_bytes = 0;
  std::optional<std::uint64_t> contacts_with_names;
  std::vector<std::string> schema_notes;
  OpenImage image;
  ColumnSet message_columns;
  ColumnSet chat_columns;
  ColumnSet attachment_columns;
  ColumnSet chat_message_join_columns;
  ColumnSet recoverable_join_columns;
  bool has_attachments = false;
  bool has_recently_deleted = false;
  bool has_recoverable_parts = false;
  std::uint16_t own_calling_code = 0;
  // Present exactly when an address book was given. Declared last so that it is released first.
  std::optional<ContactIndex> contact_index;

  Store() = default;
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  // Closes the connection, then releases the image bytes, then everything else.
  ~Store() { close_image(image); }
};

Expected<Store, MessagesError> open_store(StoreSources sources, std::uint16_t own_calling_code);

// An opened store shared by the opened copy and the tasks that read it. Every read holds `lock`, so
// one store is never used by two threads at once; the store closes when the last reference goes.
struct LockedStore {
  std::mutex lock;
  Store store;
};
using SharedStore = std::shared_ptr<LockedStore>;
// Releases one shared reference.
inline void close_store_arc(SharedStore& store) { store.reset(); }

// `m."name"` when the message table has the column, else NULL.
std::string message_column(const Store& store, std::string_view name);

// A source file's record, with `sha256` as its fingerprint when given; fails as Unreadable only when
// its fingerprint cannot be computed.
Expected<SourceFile, MessagesError> make_source_file(std::string name, std::span<const std::uint8_t> bytes,
                                                     std::optional<std::uint64_t> recorded_size,
                                                     const std::optional<core::Sha256Digest>& sha256 = std::nullopt);

}  // namespace tarnik::messages
