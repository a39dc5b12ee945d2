// The keep-list: the files of a phone's backup that a reading keeps, and under which name each
// arrives. Every other file of the backup is counted and dropped.
//
// A file of the phone's home domain arrives under its fileID, keep_file_id of its domain path (the
// domain, "-" and the path within it), 40 lowercase hexadecimal digits; the backup's own index
// files arrive under their plain names. The eleven entries, by item number:
//   0-2   the messages database, its write-ahead log and its shared-memory file    messages
//   3-5   the contacts database, its write-ahead log and its shared-memory file    contacts
//   6-8   Manifest.db, Manifest.db-wal, Manifest.db-shm                              index
//   9-10  Manifest.plist, Status.plist                                               index
// Items 3 to 5 are kept only when the user asked for contact names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/backup-crypto/manifest_db.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/hash.hpp"

namespace tarnik::device {

using backup::keep_file_id;

enum class KeepKind : std::uint8_t { messages = 0, contacts = 1, index = 2 };

// "messages", "contacts", "index": the kind's name wherever it is written.
std::string_view keep_kind_name(KeepKind kind);

struct KeepEntry {
  std::string key;                              // the name the file arrives under
  std::string_view label;                       // what the user is told the file is
  std::optional<std::string_view> domain_path;  // none for the index files
  KeepKind kind = KeepKind::index;
  std::uint8_t item = 0;                        // 0 to 10
};

// The items the reading judges by number: each database's main file, and the index files without
// which a reading cannot end.
inline constexpr std::uint8_t kMessagesDatabaseItem = 0;
inline constexpr std::uint8_t kContactsDatabaseItem = 3;
inline constexpr std::uint8_t kManifestDbItem = 6;
inline constexpr std::uint8_t kManifestPlistItem = 9;

// By key; the entry's own key is the same text. The order of iteration means nothing: `item` orders.
using KeepList = std::unordered_map<std::string, KeepEntry>;

// The eight entries always kept, and with `contacts` the three of the contacts database. Fails only
// when the system cannot hash.
Expected<KeepList, core::IoError> build_keep_list(bool contacts);

}  // namespace tarnik::device
