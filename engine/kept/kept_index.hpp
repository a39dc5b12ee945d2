// The index of a run folder (layout in index_format.hpp): which backup files were kept, where each
// lies, its size, the fingerprint it had as it arrived and the FileId of its kept file, how the
// reading ended and, once the copy is kept, the reading's record.
//
// write_kept_index builds the plaintext; the caller seals it with a KeptFileWriter. Reading opens
// the sealed index and then every kept file it lists, checking each one's header, last chunk,
// FileId and size, so a KeptIndex in memory is also the set of open readers through which the
// copy's files are read. Any failure answers one error and leaves nothing open; fingerprints are
// checked only when a whole file is read (read_verified). Paths from the index are accepted only
// as plain relative names, so no entry reaches outside its run folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/core/hash.hpp"
#include "engine/core/secure.hpp"
#include "engine/core/io_error.hpp"
#include "engine/kept/kept_file.hpp"
#include "engine/kept/keys.hpp"

namespace tarnik::kept {

// How a reading ended.
enum class ReadingEnd {
  Complete,   // "complete": the phone finished the backup without an error code (or with 0)
  EarlyStop,  // "early-stop": the reading stopped the backup once every kept database was whole
  After205,   // "after-205": the phone ended with error 205; the files that arrived stand
};
std::string_view reading_end_text(ReadingEnd end);
std::optional<ReadingEnd> parse_reading_end(std::string_view text);

enum class FileKind { Messages, Contacts, Index };
std::string_view file_kind_text(FileKind kind);
std::optional<FileKind> parse_file_kind(std::string_view text);

// One kept file of an index.
struct KeptEntry {
  std::string path;
  std::string physical;
  std::string name;
  FileKind kind = FileKind::Index;
  std::string label;
  std::uint64_t size = 0;
  core::Sha256Digest sha256{};
  FileId file_id{};
  bool confirmed = false;
  bool operator==(const KeptEntry&) const = default;
};

// The index's own fields.
struct KeptIndexFields {
  std::string backup_folder;
  ReadingEnd finished = ReadingEnd::Complete;
  std::optional<bool> apple_encrypted_at_start;
  bool operator==(const KeptIndexFields&) const = default;
};

// A kept file with its open reader.
struct KeptFile {
  KeptEntry entry;
  KeptFileReader reader;
};

// A read index. Dropping it closes every reader.
struct KeptIndex {
  std::filesystem::path run_folder;
  KeptIndexFields fields;
  std::map<std::string, KeptFile> files;  // by Path, in byte order
  std::optional<core::SecureBytes> record;
};

// The plaintext of an index; a serialiser failure is an error of kind other with its message.
Expected<core::SecureBytes, core::IoError> write_kept_index(const KeptIndexFields& fields, std::span<const KeptEntry> entries,
                                                      std::optional<std::span<const std::uint8_t>> record);

// Opens run_folder/tarnik-kept.index and every kept file it lists. The kept-file format's errors
// (and the system's, a missing index among them) are passed on; the index's own are invalid data.
Expected<KeptIndex, core::IoError> read_kept_index(const std::filesystem::path& run_folder, const CopyKey& key);
// The same from the index's plaintext, already opened.
Expected<KeptIndex, core::IoError> parse_kept_index(const std::filesystem::path& run_folder,
                                              std::span<const std::uint8_t> plaintext, const CopyKey& key);

// The same path when every "/"-separated piece is a plain name (not empty, ".", ".." and without
// a NUL byte), else "the index names an unsafe path: {}" (invalid data) with the whole text, its
// control characters (a NUL among them) shown as \xNN.
Expected<std::string, core::IoError> check_relative_path(std::string_view path);

// The kept file of a backup path, or "{} was not kept" (not found).
Expected<const KeptFile*, core::IoError> find_kept(const KeptIndex& index, std::string_view path);

// The whole plaintext of a kept file, checked against the fingerprint it had as it arrived.
Expected<core::SecureBytes, core::IoError> read_verified(const KeptIndex& index, std::string_view path);

// Whether the read backup is encrypted: Manifest.plist's IsEncrypted when the index keeps one that
// says, else what the phone said at the start, else "neither Manifest.plist nor the iPhone said
// whether the backup is encrypted" (not found).
Expected<bool, core::IoError> backup_is_encrypted(const KeptIndex& index);

}  // namespace tarnik::kept
