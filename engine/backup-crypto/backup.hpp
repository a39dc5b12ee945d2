// Opening a read backup: from a kept copy (an opened KeptIndex) to an opened messages Store.
//
// open_backup reads Manifest.plist (IsEncrypted, Date, BackupKeyBag, ManifestKey), derives or takes
// the backup's AppleKey, unwraps the class keys and Manifest.db's key, looks the wanted files up in
// Manifest.db, opens sms.db, its -wal and (when wanted) the address book, and hands their plaintext
// to open_store. A reading that stopped the backup early and kept no Manifest.plist is opened from
// its kept files by their keep-list names instead, which only an unencrypted backup allows.
//
// Every key and plaintext made here is zeroed before release on every path; the plaintext that
// reaches the store belongs to it. The cancel flag is read before Manifest.plist is read, during
// key derivation, before Manifest.db is read and between the pieces of each database read whole;
// once the bytes are read the store's opening runs to its end. Nothing is kept between calls, so
// the same copy may be opened again (say, with another password).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/backup-crypto/backup_error.hpp"
#include "engine/backup-crypto/cipher_file.hpp"
#include "engine/backup-crypto/password_key.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/secure.hpp"
#include "engine/kept/kept_index.hpp"
#include "engine/messages/chats.hpp"
#include "engine/messages/store.hpp"

namespace tarnik::backup {

// What opens an encrypted backup: the password as typed (its bytes used as they are), an AppleKey
// saved earlier, or nothing.
struct NoKey {};
using KeyInput = std::variant<NoKey, core::SecureString, AppleKey>;

struct OpenedBackup {
  messages::Store store;
  std::optional<messages::UtcTime> backup_date;  // Manifest.plist's Date
  bool address_book_used = false;
  std::optional<AppleKey> apple_key;  // none for an unencrypted backup and the early-stop path
};

// The keep-list names of the early-stop path.
inline constexpr std::string_view kSmsDbKeepName = "HomeDomain-Library/SMS/sms.db";
inline constexpr std::string_view kSmsDbWalKeepName = "HomeDomain-Library/SMS/sms.db-wal";
inline constexpr std::string_view kAddressBookKeepName = "HomeDomain-Library/AddressBook/AddressBook.sqlitedb";
inline constexpr std::string_view kAddressBookWalKeepName = "HomeDomain-Library/AddressBook/AddressBook.sqlitedb-wal";

// The verified plaintext of the kept file with this keep-list name, with room for
// `extra_capacity` more bytes, and its SHA-256 in `fingerprint` when asked; none when the copy does
// not have it; else Failed with the read error's text.
Expected<std::optional<PlainBytes>, BackupError> read_by_keep_name(const kept::KeptIndex& index,
                                                                  std::string_view keep_name,
                                                                  std::uint64_t extra_capacity = 0,
                                                                  core::Sha256Digest* fingerprint = nullptr);

// Fails with WrongPassword when no class key opens with the key given, Cancelled when the cancel
// flag was set, PasswordNeeded when the backup is encrypted and no key was given, NewestMissing when
// Manifest.db lists sms.db-wal but the kept copy does not have it, and otherwise with the error as
// it was met (Failed when it was met here).
Expected<OpenedBackup, BackupError> open_backup(const kept::KeptIndex& index, KeyInput key,
                                                const std::atomic<bool>& cancel, std::uint16_t own_calling_code,
                                                bool contacts);

}  // namespace tarnik::backup
