/*
 * Builds the plist that lists a run's kept files, reads it back, and answers lookups on the
 * result. Reading goes from the sealed index file through a decrypted buffer and a parsed plist to
 * one opened reader per entry, and the first bad entry rejects the whole index. By then ids and
 * lengths have been compared, but contents are hashed only when read_verified is called. An
 * optional record travels in the same plist, so both building and parsing wipe the plist's copy of
 * it on the way out.
 */
#include "engine/kept/kept_index.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/core/plist/plist.hpp"
#include "engine/kept/index_format.hpp"

namespace tarnik::kept {

using namespace index_format;
using core::plist::Array;
using core::plist::Data;
using core::plist::Dictionary;
using core::plist::Value;

namespace {

// A text's position is the numeric value of its ReadingEnd, used in both directions, so the order
// must follow the enum and the 3 in parse_reading_end must follow the count. Changing a text makes
// indexes already written unreadable.
constexpr std::string_view kReadingEndTexts[] = {"complete", "early-stop", "after-205"};
constexpr std::string_view kFileKindTexts[] = {"messages", "contacts", "index"};

core::IoError bad(std::string text) { return core::IoError::invalid_data(std::move(text)); }

// A path from an index as an error text may show it: control characters (a NUL among them) are
// written as \xNN, so none reaches a text raw.
std::string shown(std::string_view path) {
  std::string out;
  for (char c : path) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // escape them; this way UTF-8 letters pass through, while a newline becomes \x0a.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f)
      out += fmt::format("\\x{:02x}", byte);
    else
      out += c;
  }
  return out;
}

// Zeroes the record's bytes inside a parsed or built index before the dictionary is released.
void wipe_index_plist(Value& index) {
  auto* dict = index.dictionary();
  if (dict == nullptr) return;
  // Wipes up to the capacity, not the size, to reach bytes left behind the current end as well.
  if (auto* record = dict->find(kRecordKey); record != nullptr && record->data() != nullptr)
    core::wipe(record->data()->data(), record->data()->capacity());
}

// Drops an index dictionary through wipe_index_plist on every path out of a scope.
struct WipedOnExit {
  // Only a reference, so the guard must be declared after the value it watches: it is then
  // destroyed first, while the dictionary still exists.
  Value& value;
  ~WipedOnExit() { wipe_index_plist(value); }
};

// A missing key and a value of another type give the same error; an empty string is accepted.
Expected<std::string, core::IoError> entry_text(const Dictionary& entry, const char* key) {
  const Value* value = entry.find(key);
  if (value == nullptr || value->string() == nullptr) return unexpected(bad(fmt::format("index entry without {}", key)));
  return *value->string();
}

template <std::size_t N>
Expected<std::array<std::uint8_t, N>, core::IoError> entry_bytes(const Dictionary& entry, const char* key) {
  const Value* value = entry.find(key);
  if (value == nullptr || value->data() == nullptr) return unexpected(bad(fmt::format("index entry without {}", key)));
  // Must come before the copy, which has no bound of its own: 33 bytes for a 32-byte digest would
  // run past the array.
  if (value->data()->size() != N) return unexpected(bad(fmt::format("index entry {} has the wrong length", key)));
  std::array<std::uint8_t, N> out;
  std::copy(value->data()->begin(), value->data()->end(), out.begin());
  return out;
}

// Reads one element of Files, opens its kept file and checks it against the entry.
Expected<KeptFile, core::IoError> read_entry(const Value& element, const std::filesystem::path& run_folder, const CopyKey& key) {
  const Dictionary* dict = element.dictionary();
  if (dict == nullptr) return unexpected(bad("an index entry is not a dictionary"));
  KeptEntry entry;
  std::string path = TRY(entry_text(*dict, kPathKey));
  entry.path = TRY(check_relative_path(path));
  std::string physical = TRY(entry_text(*dict, kPhysicalKey));
  // This path is joined to run_folder below. An absolute path would replace the folder in that
  // join and ".." would climb out of it, so it is checked first.
  entry.physical = TRY(check_relative_path(physical));
  entry.sha256 = TRY(entry_bytes<32>(*dict, kSha256Key));
  entry.file_id = TRY(entry_bytes<16>(*dict, kFileIdKey));
  entry.name = TRY(entry_text(*dict, kNameKey));
  std::string kind = TRY(entry_text(*dict, kKindKey));
  auto parsed_kind = parse_file_kind(kind);
  if (!parsed_kind) return unexpected(bad("index entry with an unknown kind"));
  entry.kind = *parsed_kind;
  entry.label = TRY(entry_text(*dict, kLabelKey));
  const Value* size = dict->find(kSizeKey);
  if (size == nullptr || !size->unsigned_integer()) return unexpected(bad("index entry without Size"));
  entry.size = *size->unsigned_integer();
  // Unlike the other fields this one may be absent: a missing or non-boolean value counts as not
  // confirmed.
  const Value* confirmed = dict->find(kConfirmedKey);
  entry.confirmed = confirmed != nullptr && confirmed->boolean().value_or(false);

  auto reader = TRY(open_kept_file(run_folder / entry.physical, key));
  // Another kept file sealed with the same key could sit under this name; the id, drawn at random
  // for each file written, tells them apart.
  if (reader.file_id() != entry.file_id)
    return unexpected(bad(fmt::format("{}: the file on disk is not the one the index recorded", entry.path)));
  if (reader.plaintext_length() != entry.size)
    return unexpected(bad(fmt::format("{}: size {} on disk, {} in the index", entry.path, reader.plaintext_length(), entry.size)));
  return KeptFile{std::move(entry), std::move(reader)};
}

// Counterpart of read_entry: a key added or renamed here has to change there too.
Value entry_value(const KeptEntry& e) {
  Dictionary d;
  d.insert(kPathKey, e.path);
  d.insert(kPhysicalKey, e.physical);
  d.insert(kNameKey, e.name);
  d.insert(kKindKey, file_kind_text(e.kind));
  d.insert(kLabelKey, e.label);
  d.insert(kSizeKey, core::plist::integer_value(e.size));
  d.insert(kSha256Key, Data(e.sha256.begin(), e.sha256.end()));
  d.insert(kFileIdKey, Data(e.file_id.begin(), e.file_id.end()));
  d.insert(kConfirmedKey, e.confirmed);
  return d;
}

}  // namespace

std::string_view reading_end_text(ReadingEnd end) { return kReadingEndTexts[static_cast<int>(end)]; }

std::optional<ReadingEnd> parse_reading_end(std::string_view text) {
  for (int i = 0; i < 3; ++i)
    if (text == kReadingEndTexts[i]) return static_cast<ReadingEnd>(i);
  return std::nullopt;
}

std::string_view file_kind_text(FileKind kind) { return kFileKindTexts[static_cast<int>(kind)]; }

std::optional<FileKind> parse_file_kind(std::string_view text) {
  for (int i = 0; i < 3; ++i)
    if (text == kFileKindTexts[i]) return static_cast<FileKind>(i);
  return std::nullopt;
}

// Accepts only non-empty pieces joined by single slashes. "a/b" yields "a", then "b", and comes
// back unchanged; "/a", "a//b", "a/" and the empty path each produce an empty piece and are
// refused.
Expected<std::string, core::IoError> check_relative_path(std::string_view path) {
  std::string joined;
  std::size_t start = 0;
  while (true) {
    // With no slash left, find gives npos, which min turns into the path's length; that marks the
    // last piece.
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view piece = path.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos)
      return unexpected(bad(fmt::format("the index names an unsafe path: {}", shown(path))));
    if (!joined.empty()) joined += '/';
    joined += piece;
    if (end == path.size()) return joined;
    start = end + 1;
  }
}

// Returns the index as plaintext, leaving the sealing to the caller. Paths are not checked here,
// so they must already be distinct and pass check_relative_path, or parse_kept_index will refuse
// the result.
Expected<core::SecureBytes, core::IoError> write_kept_index(const KeptIndexFields& fields, std::span<const KeptEntry> entries,
                                                      std::optional<std::span<const std::uint8_t>> record) {
  Dictionary top;
  top.insert(kFormatKey, index_format::kFormat);
  top.insert(kVersionKey, index_format::kVersion);
  top.insert(kBackupFolderKey, fields.backup_folder);
  top.insert(kFinishedKey, reading_end_text(fields.finished));
  // The key is left out when the answer is unknown, so that unknown does not read back as false.
  if (fields.apple_encrypted_at_start) top.insert(kAppleEncryptedKey, *fields.apple_encrypted_at_start);
  Array files;
  files.reserve(entries.size());
  for (const auto& e : entries) files.push_back(entry_value(e));
  top.insert(kFilesKey, std::move(files));
  if (record) top.insert(kRecordKey, Data(record->begin(), record->end()));
  Value index(std::move(top));
  WipedOnExit wiped{index};

  auto bytes = core::plist::write_binary(index);
  if (!bytes) return unexpected(core::IoError::other(bytes.error().text()));
  core::SecureBytes plaintext(*bytes);
  // The serialized bytes contain the record too and lie beyond the reach of WipedOnExit, so they
  // need their own wipe, after plaintext has been filled from them.
  core::wipe(bytes->data(), bytes->capacity());
  return plaintext;
}

Expected<KeptIndex, core::IoError> read_kept_index(const std::filesystem::path& run_folder, const CopyKey& key) {
  core::SecureBytes plaintext;
  {
    auto reader = TRY(open_kept_file(run_folder / kFileName, key));
    plaintext = TRY(read_kept_file(reader));
  }
  return parse_kept_index(run_folder, plaintext.span(), key);
}

Expected<KeptIndex, core::IoError> parse_kept_index(const std::filesystem::path& run_folder,
                                              std::span<const std::uint8_t> plaintext, const CopyKey& key) {
  auto parsed = core::plist::read(plaintext);
  if (!parsed) return unexpected(bad("unreadable index: " + parsed.error().text()));
  // Placed after the error check because a failed parse holds no value to refer to; every later
  // return, early or not, wipes the record.
  WipedOnExit wiped{*parsed};
  const Dictionary* top = parsed->dictionary();
  if (top == nullptr) return unexpected(bad("the index is not a dictionary"));

  const Value* format = top->find(kFormatKey);
  const Value* version = top->find(kVersionKey);
  // An integer that is absent compares unequal to the version, so a Version of the wrong type is
  // refused here as well.
  if (format == nullptr || format->string() == nullptr || *format->string() != index_format::kFormat ||
      version == nullptr || version->signed_integer() != index_format::kVersion)
    return unexpected(bad("not a version 1 kept-copy index"));

  KeptIndex index;
  index.run_folder = run_folder;
  const Value* folder = top->find(kBackupFolderKey);
  if (folder == nullptr || folder->string() == nullptr) return unexpected(bad("the index has no backup folder"));
  index.fields.backup_folder = TRY(check_relative_path(*folder->string()));

  const Value* finished = top->find(kFinishedKey);
  // A missing key, a non-string and an unknown text all end as nullopt and share one error.
  auto end = finished != nullptr && finished->string() != nullptr ? parse_reading_end(*finished->string()) : std::nullopt;
  if (!end) return unexpected(bad("the index does not say how the reading finished"));
  index.fields.finished = *end;

  if (const Value* encrypted = top->find(kAppleEncryptedKey)) index.fields.apple_encrypted_at_start = encrypted->boolean();

  const Value* files = top->find(kFilesKey);
  if (files == nullptr || files->array() == nullptr) return unexpected(bad("the index lists no files"));
  for (const Value& element : *files->array()) {
    auto file = TRY(read_entry(element, run_folder, key));
    // Copied out because file is moved into the map on the next line, while the error text still
    // needs the path.
    std::string path = file.entry.path;
    if (!index.files.try_emplace(path, std::move(file)).second)
      return unexpected(bad(fmt::format("{} is listed twice", path)));
  }

  // An index without a record is valid; a record of the wrong type is not.
  if (const Value* record = top->find(kRecordKey)) {
    if (record->data() == nullptr) return unexpected(bad("the index's record is not data"));
    index.record.emplace(*record->data());
  }
  return index;
}

// The pointer leads into index.files, so the index must outlive it.
Expected<const KeptFile*, core::IoError> find_kept(const KeptIndex& index, std::string_view path) {
  auto found = index.files.find(std::string(path));
  if (found == index.files.end()) return unexpected(core::IoError::not_found(fmt::format("{} was not kept", path)));
  return &found->second;
}

Expected<core::SecureBytes, core::IoError> read_verified(const KeptIndex& index, std::string_view path) {
  const KeptFile* file = TRY(find_kept(index, path));
  auto plaintext = TRY(read_kept_file(file->reader));
  auto digest = core::sha256(plaintext.span());
  // A hash that could not be computed is reported apart from a mismatch, which is invalid data.
  if (!digest) return unexpected(core::IoError::other(digest.error().text()));
  if (*digest != file->entry.sha256)
    return unexpected(bad(fmt::format("{} does not match the fingerprint taken as it arrived", path)));
  return plaintext;
}

// The kept Manifest.plist takes precedence over the answer noted at the start. If it fails
// verification or parsing, that error is returned rather than falling back.
Expected<bool, core::IoError> backup_is_encrypted(const KeptIndex& index) {
  if (index.files.contains("Manifest.plist")) {
    auto plaintext = TRY(read_verified(index, "Manifest.plist"));
    auto manifest = core::plist::read(plaintext.span());
    if (!manifest) return unexpected(bad("unreadable Manifest.plist: " + manifest.error().text()));
    // The condition tests whether IsEncrypted holds a boolean, not whether it is true, so a stored
    // false is returned as the answer. Without a boolean, control falls through to the noted
    // value.
    if (const Dictionary* dict = manifest->dictionary())
      if (const Value* encrypted = dict->find("IsEncrypted"); encrypted != nullptr && encrypted->boolean())
        return *encrypted->boolean();
  }
  if (index.fields.apple_encrypted_at_start) return *index.fields.apple_encrypted_at_start;
  return unexpected(core::IoError::not_found("neither Manifest.plist nor the iPhone said whether the backup is encrypted"));
}

}  // namespace tarnik::kept
