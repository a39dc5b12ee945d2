/*
 * Turns a constant table of backup files into a map that looks a file up by the name it arrives
 * under. build_keep_list walks the table in order, works out each row's key, by hashing its domain
 * path or by taking its plain name, and stores the entry with the row's position as its item
 * number.
 */
#include "engine/device/reading/keep_list.hpp"

#include <array>

namespace tarnik::device {
namespace {

// A row fills either domain_path or name, and build_keep_list looks at domain_path first. The
// views point at string literals, so entries may hold them for the whole run.
struct Row {
  std::optional<std::string_view> domain_path;  // the key is its fileID
  std::string_view name;                        // the key when there is no domain path
  std::string_view label;
  KeepKind kind;
};

// By item number.
constexpr std::array<Row, 11> kRows{{
    {"HomeDomain-Library/SMS/sms.db", {}, "Messages database", KeepKind::messages},
    {"HomeDomain-Library/SMS/sms.db-wal", {}, "Messages database (recent changes)", KeepKind::messages},
    {"HomeDomain-Library/SMS/sms.db-shm", {}, "Messages database (index of changes)", KeepKind::messages},
    {"HomeDomain-Library/AddressBook/AddressBook.sqlitedb", {}, "Contacts database", KeepKind::contacts},
    {"HomeDomain-Library/AddressBook/AddressBook.sqlitedb-wal", {}, "Contacts database (recent changes)",
     KeepKind::contacts},
    {"HomeDomain-Library/AddressBook/AddressBook.sqlitedb-shm", {}, "Contacts database (index of changes)",
     KeepKind::contacts},
    {std::nullopt, "Manifest.db", "Backup index (Manifest.db)", KeepKind::index},
    {std::nullopt, "Manifest.db-wal", "Backup index (Manifest.db-wal)", KeepKind::index},
    {std::nullopt, "Manifest.db-shm", "Backup index (Manifest.db-shm)", KeepKind::index},
    {std::nullopt, "Manifest.plist", "Backup index (Manifest.plist)", KeepKind::index},
    {std::nullopt, "Status.plist", "Backup status (Status.plist)", KeepKind::index},
}};

}  // namespace

std::string_view keep_kind_name(KeepKind kind) {
  switch (kind) {
    case KeepKind::messages: return "messages";
    case KeepKind::contacts: return "contacts";
    case KeepKind::index: return "index";
  }
  // Reached only by a value outside the enumerators, which gets an empty name.
  return {};
}

Expected<KeepList, core::IoError> build_keep_list(bool contacts) {
  KeepList list;
  for (std::size_t item = 0; item < kRows.size(); ++item) {
    // The position is the item number even when rows are skipped: without contacts, Manifest.db is
    // still item 6. Moving a row would break the header's item constants.
    const Row& row = kRows[item];
    if (row.kind == KeepKind::contacts && !contacts) continue;
    // A failed hash ends the function here with its error, so no partial list gets out.
    std::string key = row.domain_path ? TRY(keep_file_id(*row.domain_path)) : std::string(row.name);
    // The entry copies the key first, because emplace then moves it into the map.
    KeepEntry entry{key, row.label, row.domain_path, row.kind, static_cast<std::uint8_t>(item)};
    list.emplace(std::move(key), std::move(entry));
  }
  return list;
}

}  // namespace tarnik::device
