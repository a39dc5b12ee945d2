#include "engine/backup-crypto/backup.hpp"

#include <cmath>
#include <new>

#include <fmt/format.h>

#include "engine/backup-crypto/backup_files.hpp"
#include "engine/backup-crypto/class_keys.hpp"
#include "engine/backup-crypto/file_source.hpp"
#include "engine/backup-crypto/keybag.hpp"
#include "engine/backup-crypto/manifest_db.hpp"
#include "engine/backup-crypto/manifest_plist.hpp"
#include "engine/core/bytes.hpp"
#include "engine/core/hash.hpp"
#include "engine/core/plist/plist.hpp"
#include "engine/core/quoting.hpp"

namespace tarnik::backup {
namespace {

constexpr char kManifestPlist[] = "Manifest.plist";
constexpr char kSmsDb[] = "Library/SMS/sms.db";
constexpr char kSmsDbWal[] = "Library/SMS/sms.db-wal";
constexpr char kAddressBook[] = "Library/AddressBook/AddressBook.sqlitedb";
constexpr char kAddressBookWal[] = "Library/AddressBook/AddressBook.sqlitedb-wal";
constexpr std::size_t kManifestKeySize = 44;  // protection class (u32 little-endian), then the wrapped key

// Seconds since 2001 as a UTC time; none when not finite or outside the years 1 to 9999.
std::optional<messages::UtcTime> utc_of(core::plist::Date date) {
  constexpr double kUnixAt2001 = 978307200;
  constexpr double kFirst = -62135596800, kPastLast = 253402300800;  // 0001-01-01, 10000-01-01
  double unix_seconds = std::floor(date.seconds) + kUnixAt2001;
  if (!std::isfinite(date.seconds) || unix_seconds < kFirst || unix_seconds >= kPastLast) return std::nullopt;
  double fraction = date.seconds - std::floor(date.seconds);
  auto nanoseconds = std::min<std::uint32_t>(static_cast<std::uint32_t>(fraction * 1e9), 999'999'999);
  return messages::UtcTime{std::chrono::sys_seconds{std::chrono::seconds{static_cast<std::int64_t>(unix_seconds)}},
                           nanoseconds};
}

// The kept length of a file named by keep-list name; 0 when it was not kept (or its name cannot be
// worked out, which the read that follows reports).
std::uint64_t kept_size_of(const kept::KeptIndex& index, std::string_view keep_name) {
  auto id = keep_file_id(keep_name);
  if (!id) return 0;
  auto file = kept::find_kept(index, backup_path_of(*id));
  return file ? (*file)->entry.size : 0;
}

Expected<messages::Store, BackupError> open_messages_store(messages::StoreSources sources, std::uint16_t own_calling_code) {
  auto store = messages::open_store(std::move(sources), own_calling_code);
  if (!store) return unexpected(BackupError::failed("the messages database could not be opened: " + store.error().text()));
  return std::move(*store);
}

// A reading that stopped early without Manifest.plist, of an unencrypted backup: its files by
// their keep-list names. A key given is not looked at.
Expected<OpenedBackup, BackupError> open_early_stop(const kept::KeptIndex& index, std::uint16_t own_calling_code,
                                                    bool contacts) {
  messages::StoreSources sources;
  core::Sha256Digest sms_db_sha256{}, sms_db_wal_sha256{}, address_book_sha256{}, address_book_wal_sha256{};
  auto sms_db = TRY(read_by_keep_name(index, kSmsDbKeepName, kept_size_of(index, kSmsDbWalKeepName), &sms_db_sha256));
  if (!sms_db) return unexpected(BackupError::failed("the messages database was not kept"));
  auto sms_db_wal = TRY(read_by_keep_name(index, kSmsDbWalKeepName, 0, &sms_db_wal_sha256));
  std::optional<PlainBytes> address_book, address_book_wal;
  if (contacts) {
    address_book = TRY(read_by_keep_name(index, kAddressBookKeepName, kept_size_of(index, kAddressBookWalKeepName),
                                         &address_book_sha256));
    if (address_book) address_book_wal = TRY(read_by_keep_name(index, kAddressBookWalKeepName, 0, &address_book_wal_sha256));
  }

  sources.sms_db_bytes = std::move(*sms_db).release();
  sources.sms_db_sha256 = sms_db_sha256;
  if (sms_db_wal) {
    sources.sms_db_wal_bytes = std::move(*sms_db_wal).release();
    sources.sms_db_wal_sha256 = sms_db_wal_sha256;
  }
  if (address_book) {
    sources.address_book_bytes = std::move(*address_book).release();
    sources.address_book_sha256 = address_book_sha256;
  }
  if (address_book_wal) {
    sources.address_book_wal_bytes = std::move(*address_book_wal).release();
    sources.address_book_wal_sha256 = address_book_wal_sha256;
  }
  OpenedBackup opened;
  opened.address_book_used = sources.address_book_bytes.has_value();
  opened.store = TRY(open_messages_store(std::move(sources), own_calling_code));
  return opened;
}

// The AppleKey, the class keys it opens and Manifest.db's key, from Manifest.plist's keybag and
// ManifestKey.
struct UnlockedKeys {
  AppleKey apple_key;
  ClassKeys class_keys;
  core::SecureBytes manifest_db_key;
};

Expected<UnlockedKeys, BackupError> unlock_backup(const BackupManifest& manifest, KeyInput& key,
                                                  const std::atomic<bool>& cancel) {
  if (std::holds_alternative<NoKey>(key)) return unexpected(BackupError::password_needed());
  if (!manifest.keybag) return unexpected(BackupError::damaged("Manifest.plist has no BackupKeyBag"));
  auto keybag = TRY(parse_keybag(*manifest.keybag));
  if (!manifest.manifest_key) return unexpected(BackupError::damaged("Manifest.plist has no ManifestKey"));
  const auto& manifest_key = *manifest.manifest_key;
  if (manifest_key.size() != kManifestKeySize)
    return unexpected(BackupError::damaged(fmt::format("ManifestKey is {} bytes, not 44", manifest_key.size())));
  std::uint32_t manifest_class = *core::read_le<std::uint32_t>(manifest_key, 0);

  std::optional<AppleKey> apple_key;
  if (auto* given = std::get_if<AppleKey>(&key)) {
    apple_key = given->copy();
  } else {
    auto derived = TRY(derive_apple_key(std::get<core::SecureString>(key).bytes(), keybag, cancel));
    apple_key = std::move(derived);
  }
  auto class_keys = TRY(unlock_class_keys(keybag.class_keys, *apple_key));
  auto manifest_db_key = TRY(unwrap_with_class_key(class_keys, manifest_class,
                                                   std::span(manifest_key).subspan(4), "Manifest.db"));
  return UnlockedKeys{std::move(*apple_key), std::move(class_keys), std::move(manifest_db_key)};
}

// A database and its -wal read whole, the database with room behind it for the pages the log
// may add (the log's length bounds them), so that the replay grows it in place. Each fingerprint is
// taken as its plaintext is decrypted: waited for, or with `beside` left being taken in `hashing`
// and `wal_hashing` for the store's opening to finish. The cancel flag is heard between the pieces
// of both reads, so that a large database does not hold a close up.
struct DatabaseBytes {
  PlainBytes bytes;
  std::uint64_t size = 0;  // as Manifest.db records them
  core::Sha256Digest sha256{};
  std::optional<PlainBytes> wal_bytes;
  std::optional<std::uint64_t> wal_size;
  core::Sha256Digest wal_sha256{};
  // Declared after the bytes, so that they stop before the bytes are released.
  std::optional<core::Sha256Beside> hashing, wal_hashing;
};

Expected<DatabaseBytes, BackupError> read_database(const OpenedFile& database, const std::optional<OpenedFile>& wal,
                                                   bool beside, const std::atomic<bool>& cancel) {
  DatabaseBytes out;
  const std::uint64_t room = wal ? wal->file.plaintext_length() : 0;
  if (beside)
    out.bytes = TRY(read_cipher_file_hashing(database.file, room, &out.hashing, &cancel));
  else
    out.bytes = TRY(read_cipher_file(database.file, room, &out.sha256, &cancel));
  out.size = database.size;
  if (wal) {
    if (beside)
      out.wal_bytes = TRY(read_cipher_file_hashing(wal->file, 0, &out.wal_hashing, &cancel));
    else
      out.wal_bytes = TRY(read_cipher_file(wal->file, 0, &out.wal_sha256, &cancel));
    out.wal_size = wal->size;
  }
  return out;
}

Expected<OpenedBackup, BackupError> open_main(const kept::KeptIndex& index, KeyInput& key,
                                              const std::atomic<bool>& cancel, std::uint16_t own_calling_code,
                                              bool contacts) {
  if (cancel.load(std::memory_order_relaxed)) return unexpected(BackupError::cancelled());
  BackupManifest manifest;
  {
    auto plaintext = kept::read_verified(index, kManifestPlist);
    if (!plaintext) return unexpected(kept_read_error(kManifestPlist, std::move(plaintext).error()));
    manifest = TRY(parse_backup_manifest(plaintext->span()));
  }  // the plaintext is zeroed here

  std::optional<UnlockedKeys> keys;
  if (!manifest.is_encrypted) {
    if (!std::holds_alternative<NoKey>(key)) return unexpected(BackupError::not_encrypted());
  } else {
    keys = TRY(unlock_backup(manifest, key, cancel));
  }
  if (cancel.load(std::memory_order_relaxed)) return unexpected(BackupError::cancelled());

  const KeptFileSource source(index);
  std::optional<std::span<const std::uint8_t, kAesKeySize>> manifest_db_key;
  if (keys) manifest_db_key.emplace(keys->manifest_db_key.data(), kAesKeySize);
  auto entries = lookup_manifest_files(source, manifest_db_key, wanted_manifest_files());
  std::optional<AppleKey> apple_key;
  std::optional<ClassKeys> class_keys;
  if (keys) {
    keys->manifest_db_key.clear();
    apple_key = std::move(keys->apple_key);
    class_keys = std::move(keys->class_keys);
    keys.reset();
  }
  if (!entries) return unexpected(entries.error());
  auto set = TRY(build_backup_files(*entries, manifest.is_encrypted, std::move(class_keys), source));

  auto sms_db = TRY(open_backup_file(set, kSmsDb));
  if (!sms_db) return unexpected(BackupError::not_kept(display_name_of("HomeDomain", kSmsDb)));
  auto sms_db_wal = open_backup_file(set, kSmsDbWal);
  if (!sms_db_wal) {
    if (sms_db_wal.error().kind() == BackupError::Kind::NotKept)
      return unexpected(BackupError::newest_missing(sms_db_wal.error().detail()));
    return unexpected(sms_db_wal.error());
  }

  messages::StoreSources sources;
  {
    // The fingerprints are finished by the store's opening, which replays and checks the database
    // meanwhile.
    auto messages_db = TRY(read_database(*sms_db, *sms_db_wal, true, cancel));
    sources.sms_db_bytes = std::move(messages_db.bytes).release();
    sources.sms_db_recorded_size = messages_db.size;
    sources.sms_db_hashing = std::move(messages_db.hashing);
    if (messages_db.wal_bytes) {
      sources.sms_db_wal_bytes = std::move(*messages_db.wal_bytes).release();
      sources.sms_db_wal_hashing = std::move(messages_db.wal_hashing);
    }
    sources.sms_db_wal_recorded_size = messages_db.wal_size;
  }
  if (contacts) {
    // Problems before reading leave the address book out; a failed read stops the opening.
    auto address_book = open_backup_file(set, kAddressBook);
    auto address_book_wal = open_backup_file(set, kAddressBookWal);
    if (address_book && *address_book && address_book_wal) {
      auto book = TRY(read_database(**address_book, *address_book_wal, false, cancel));
      sources.address_book_bytes = std::move(book.bytes).release();
      sources.address_book_recorded_size = book.size;
      sources.address_book_sha256 = book.sha256;
      if (book.wal_bytes) {
        sources.address_book_wal_bytes = std::move(*book.wal_bytes).release();
        sources.address_book_wal_sha256 = book.wal_sha256;
      }
      sources.address_book_wal_recorded_size = book.wal_size;
    }
  }

  OpenedBackup opened;
  opened.backup_date = manifest.date ? utc_of(*manifest.date) : std::nullopt;
  opened.address_book_used = sources.address_book_bytes.has_value();
  opened.store = TRY(open_messages_store(std::move(sources), own_calling_code));
  opened.apple_key = std::move(apple_key);
  return opened;
}

}  // namespace

Expected<std::optional<PlainBytes>, BackupError> read_by_keep_name(const kept::KeptIndex& index,
                                                                  std::string_view keep_name,
                                                                  std::uint64_t extra_capacity,
                                                                  core::Sha256Digest* fingerprint) {
  auto id = keep_file_id(keep_name);
  if (!id) return unexpected(BackupError::failed(id.error().text()));
  const std::string path = backup_path_of(*id);
  auto file = kept::find_kept(index, path);
  if (!file) {
    if (file.error().kind() == core::IoError::Kind::NotFound) return std::nullopt;
    return unexpected(BackupError::failed(file.error().text()));
  }
  // As read_verified, but into a buffer with room for the log a replay may add, the fingerprint
  // taken in the same pass.
  const auto& reader = (*file)->reader;
  core::Sha256Digest digest{};
  auto plain = read_whole_in_pieces(
      (*file)->entry.size, extra_capacity,
      [&](std::uint64_t offset, std::span<std::uint8_t> destination) { return kept::read_kept_at(reader, offset, destination); },
      &digest, 2);
  if (!plain) return unexpected(BackupError::failed(plain.error().text()));
  if (digest != (*file)->entry.sha256)
    return unexpected(BackupError::failed(fmt::format("{} does not match the fingerprint taken as it arrived", path)));
  if (fingerprint != nullptr) *fingerprint = digest;
  return std::optional<PlainBytes>(std::move(*plain));
}

Expected<OpenedBackup, BackupError> open_backup(const kept::KeptIndex& index, KeyInput key,
                                                const std::atomic<bool>& cancel, std::uint16_t own_calling_code,
                                                bool contacts) {
  try {
    if (index.fields.finished == kept::ReadingEnd::EarlyStop && !kept::find_kept(index, kManifestPlist)) {
      auto encrypted = kept::backup_is_encrypted(index);
      if (!encrypted || *encrypted) return unexpected(BackupError::failed("an early stop on an encrypted backup"));
      return open_early_stop(index, own_calling_code, contacts);
    }
    return open_main(index, key, cancel, own_calling_code, contacts);
  } catch (const std::bad_alloc&) {
    return unexpected(BackupError::failed("there was not enough memory to open the backup"));
  }
}

}  // namespace tarnik::backup
