// The index of a run folder, `tarnik-kept.index`: a kept file whose plaintext is a binary property
// list. Top-level dictionary, keys in the order written:
//   Format                 string   "tarnik-kept-index"
//   Version                integer  1
//   BackupFolder           string   the backup's folder as the phone wrote it, relative to the run folder
//   Finished               string   how the reading ended: "complete", "early-stop" or "after-205"
//   AppleEncryptedAtStart  boolean  whether the phone said its backups are encrypted; only when known
//   Files                  array    one dictionary per kept file, below
//   Record                 data     the kept record's property list; only once the copy is kept
// Each kept file, keys in the order written:
//   Path       string          its path inside the backup ("Manifest.db", "3d/3d0d...28"); unique
//   Physical   string          where its kept file lies, relative to the run folder
//   Name       string          its keep-list name
//   Kind       string          "messages", "contacts" or "index"
//   Label      string          its keep-list label, for people
//   Size       integer         plaintext length (0 to 2^64 - 1)
//   SHA256     data, 32 bytes  SHA-256 of the plaintext, taken as it arrived
//   FileId     data, 16 bytes  the FileId in its kept file's header
//   Confirmed  boolean         whether a kept database's header agreed with its length
#pragma once

namespace tarnik::kept::index_format {

inline constexpr char kFileName[] = "tarnik-kept.index";
inline constexpr char kFormat[] = "tarnik-kept-index";
inline constexpr int kVersion = 1;

inline constexpr char kFormatKey[] = "Format";
inline constexpr char kVersionKey[] = "Version";
inline constexpr char kBackupFolderKey[] = "BackupFolder";
inline constexpr char kFinishedKey[] = "Finished";
inline constexpr char kAppleEncryptedKey[] = "AppleEncryptedAtStart";
inline constexpr char kFilesKey[] = "Files";
inline constexpr char kRecordKey[] = "Record";

inline constexpr char kPathKey[] = "Path";
inline constexpr char kPhysicalKey[] = "Physical";
inline constexpr char kNameKey[] = "Name";
inline constexpr char kKindKey[] = "Kind";
inline constexpr char kLabelKey[] = "Label";
inline constexpr char kSizeKey[] = "Size";
inline constexpr char kSha256Key[] = "SHA256";
inline constexpr char kFileIdKey[] = "FileId";
inline constexpr char kConfirmedKey[] = "Confirmed";

}  // namespace tarnik::kept::index_format
