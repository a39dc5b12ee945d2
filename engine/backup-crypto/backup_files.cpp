/*
 * Joins what Manifest.db says of the wanted files with the kept copy, and opens them one at a
 * time. build_backup_files checks the entries and makes the set; open_backup_file then finds a
 * file in it, compares recorded size, wrapped key and kept length, and returns a plain or
 * decrypting reader. The set holds a bare pointer to the file source, so the source must outlive
 * it.
 */
#include "engine/backup-crypto/backup_files.hpp"

#include <set>

#include <fmt/format.h>

namespace tarnik::backup {
namespace {

constexpr std::size_t kRecordKeySize = 44;  // protection class (4 bytes, not read), then the wrapped key

// Dereferences file_id, so `listed` must be a file that Manifest.db lists; open_backup_file
// returns earlier for the others.
OpenedFile opened(CipherFile file, const BackupFile& listed) {
  return OpenedFile{std::move(file), *listed.file_id, listed.protection_class, listed.domain, listed.path, listed.size};
}

BackupError not_kept_listed(std::string_view name) {
  return BackupError::not_kept(fmt::format("{} (the index lists it, but the kept copy does not have it)", name));
}

}  // namespace

Expected<BackupFileSet, BackupError> build_backup_files(const std::vector<ManifestEntry>& entries, bool encrypted,
                                                        std::optional<ClassKeys> class_keys, const FileSource& source) {
  auto wanted = wanted_manifest_files();
  BackupFileSet set;
  set.encrypted = encrypted;
  set.source = &source;
  std::set<std::uint32_t> needed;
  // Entries are paired by position, so they must be in the order of wanted_manifest_files(). A
  // wanted file past the end of `entries` is not added to the set, and looking it up gives
  // NotOnKeepList.
  for (std::size_t i = 0; i < wanted.size() && i < entries.size(); ++i) {
    const ManifestEntry& entry = entries[i];
    BackupFile file{std::string(wanted[i].domain), std::string(wanted[i].path), wanted[i].required, {}, {}, 0, {}};
    // An entry lacking its id or its record leaves file_id empty, which open_backup_file treats as
    // not listed.
    if (entry.file_id && entry.record) {
      const std::string name = display_name_of(file.domain, file.path);
      file.file_id = entry.file_id;
      file.protection_class = entry.record->protection_class;
      file.size = entry.record->size;
      if (const auto& key = entry.record->encryption_key) {
        if (!encrypted) return unexpected(BackupError::damaged(fmt::format("{}: an unencrypted backup lists a key for it", name)));
        if (key->size() != kRecordKeySize)
          return unexpected(BackupError::damaged(fmt::format("{}: its key is {} bytes, not 44", name, key->size())));
        if (!file.protection_class)
          return unexpected(BackupError::damaged(fmt::format("{}: its record has a key but no protection class", name)));
        needed.insert(*file.protection_class);
        // Drops the 4 class bytes: 44 - 4 leaves the 40 that are unwrapped later. The class used
        // is the record's own, checked just above, so a wrapped_key always comes with a
        // protection_class.
        file.wrapped_key.emplace(key->begin() + 4, key->end());
      }
    }
    set.files.push_back(std::move(file));
  }
  // Must follow the loop, once `needed` holds the class of every listed key.
  set.class_keys = keep_needed_class_keys(std::move(class_keys), needed);
  return set;
}

// The pointer returned points into set.files, so it is good only while the set lives and its files
// are not changed.
Expected<const BackupFile*, BackupError> find_listed_file(const BackupFileSet& set, std::string_view path) {
  for (const auto& file : set.files)
    if (file.domain == "HomeDomain" && file.path == path) return &file;
  return unexpected(BackupError::not_on_keep_list(fmt::format("HomeDomain/{}", path)));
}

OpenedFile open_empty_file(const FileSource& source, std::string_view backup_path, const BackupFile& file) {
  return opened(open_plain_file(source, backup_path, 0), file);
}

Expected<std::optional<OpenedFile>, BackupError> open_backup_file(const BackupFileSet& set, std::string_view path) {
  const BackupFile* file = TRY(find_listed_file(set, path));
  if (!file->file_id) {
    if (file->required)
      return unexpected(BackupError::not_kept(
          fmt::format("{}/{} (the backup's index does not list it)", file->domain, file->path)));
    return std::nullopt;
  }
  const std::string name = display_name_of(file->domain, file->path);
  const std::string backup_path = backup_path_of(*file->file_id);
  auto kept_length = set.source->file_size(backup_path);
  if (!kept_length) {
    // Only NotFound means the file is absent; another error says nothing about that and is passed
    // on as Io.
    if (kept_length.error().kind() != core::IoError::Kind::NotFound) return unexpected(BackupError::io(kept_length.error()));
    // A key marks the file as one with content to decrypt, so its absence is an error even when
    // the recorded size is 0.
    if (set.encrypted && file->wrapped_key) return unexpected(not_kept_listed(name));
    if (file->size != 0) {
      if (set.encrypted) return unexpected(BackupError::damaged(fmt::format("{}: the index lists content but no key for it", name)));
      return unexpected(not_kept_listed(name));
    }
    return open_empty_file(*set.source, backup_path, *file);
  }
  if (!set.encrypted) return opened(open_plain_file(*set.source, backup_path, *kept_length), *file);

  // Without a key nothing can be decrypted, so the file is accepted only when the recorded size
  // and the kept length are both 0.
  if (!file->wrapped_key) {
    if (file->size != 0)
      return unexpected(BackupError::damaged(fmt::format("{}: the index lists content but no key for it", name)));
    if (*kept_length != 0)
      return unexpected(BackupError::damaged(fmt::format("{}: it has content but the index has no key for it", name)));
    return open_empty_file(*set.source, backup_path, *file);
  }
  if (!set.class_keys) return unexpected(BackupError::damaged(fmt::format("{}: no key for protection class {}", name, *file->protection_class)));
  auto file_key = TRY(unwrap_with_class_key(*set.class_keys, *file->protection_class, *file->wrapped_key, name));
  auto schedule = expand_aes_key(std::span<const std::uint8_t, kAesKeySize>(file_key.data(), kAesKeySize));
  // Cleared before the schedule is checked, so the raw key is gone on the failure path too.
  file_key.clear();
  if (!schedule) return unexpected(BackupError::io(std::move(schedule).error()));
  auto cipher = TRY(open_cipher_file(*set.source, backup_path, std::move(*schedule), kZeroIv, *kept_length, name));
  return opened(std::move(cipher), *file);
}

}  // namespace tarnik::backup
