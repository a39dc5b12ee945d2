// The end of a reading: which kept files stand, whether the needed ones arrived whole, and the
// kept-copy index sealed into the run folder and read back.
#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "engine/core/async/blocking.hpp"
#include "engine/device/reading/finish_backup_receive.hpp"
#include "engine/device/reading/keep_delegate.hpp"
#include "engine/kept/index_format.hpp"
#include "engine/kept/kept_file.hpp"

namespace tarnik::device {

namespace {

constexpr std::string_view kSnapshotPrefix = "Snapshot/";

// A sealed kept file chosen for the index, under its final path.
struct Chosen {
  const std::filesystem::path* host = nullptr;
  const UploadRecord* record = nullptr;
  bool under_snapshot = false;
};

// Every sealed file (with early_stop, only those whose end the tap saw) by its backup-relative path
// less a leading "Snapshot/". Of two with one final path the later creation stands; of two made at
// the same point, the one outside "Snapshot/", else the first met.
std::map<std::string, Chosen> choose_files(const ReadingSummary& summary, FinishKind kind) {
  std::map<std::string, Chosen> chosen;
  for (const auto& [host, record] : summary.uploads) {
    if (record.outcome != UploadOutcome::Sealed) continue;
    if (kind == FinishKind::early_stop && !record.end_seen) continue;
    std::string path = backup_relative_path(host, summary.backup_folder);
    const bool under_snapshot = path.starts_with(kSnapshotPrefix);
    if (under_snapshot) path.erase(0, kSnapshotPrefix.size());
    Chosen candidate{&host, &record, under_snapshot};
    auto [place, inserted] = chosen.try_emplace(std::move(path), candidate);
    if (inserted) continue;
    const Chosen& standing = place->second;
    if (record.sequence > standing.record->sequence ||
        (record.sequence == standing.record->sequence && standing.under_snapshot && !under_snapshot))
      place->second = candidate;
  }
  return chosen;
}

struct Needed {
  std::uint8_t item;
  std::string_view name;
};
constexpr std::array<Needed, 3> kNeededWhole = {
    {{kMessagesDatabaseItem, "the messages database"}, {kManifestDbItem, "Manifest.db"}, {kManifestPlistItem, "Manifest.plist"}}};

// The names of the needed items that did not arrive, in their order, joined with ", ".
std::string missing_items(const std::map<std::string, Chosen>& chosen, FinishKind kind) {
  const std::size_t needed = kind == FinishKind::early_stop ? 1 : kNeededWhole.size();
  std::string missing;
  for (std::size_t i = 0; i < needed; ++i) {
    const bool arrived = std::any_of(chosen.begin(), chosen.end(), [&](const auto& file) {
      return file.second.record->entry.item == kNeededWhole[i].item;
    });
    if (arrived) continue;
    if (!missing.empty()) missing += ", ";
    missing += kNeededWhole[i].name;
  }
  return missing;
}

kept::FileKind file_kind_of(KeepKind kind) {
  switch (kind) {
    case KeepKind::messages: return kept::FileKind::Messages;
    case KeepKind::contacts: return kept::FileKind::Contacts;
    case KeepKind::index: return kept::FileKind::Index;
  }
  return kept::FileKind::Index;
}

std::optional<bool> encrypted_at_start(std::uint8_t has_backup_password) {
  if (has_backup_password == kNoBackupPassword) return false;
  if (has_backup_password == kBackupPassword) return true;
  return std::nullopt;
}

// Seals the index's plaintext as the kept file "tarnik-kept.index" of the run folder (created or
// truncated), then reads the run folder's copy back, which opens and checks every file it lists.
Expected<kept::KeptIndex, core::IoError> write_and_read_back(const std::filesystem::path& run_folder,
                                                             const kept::CopyKey& key,
                                                             const core::SecureBytes& plaintext) {
  auto fd = TRY(create_file(run_folder / kept::index_format::kFileName));
  auto writer = TRY(kept::KeptFileWriter::to_file(std::move(fd), key));
  TRY_VOID(writer.write(plaintext.span()));
  TRY(writer.finish());
  return kept::read_kept_index(run_folder, key);
}

}  // namespace

Task<ReadOutcome> finish_backup_receive(ReadingReport report, std::optional<std::string> device_description,
                                        ReadingSummary summary, std::filesystem::path run_folder,
                                        const kept::CopyKey& copy_key, ReadingOptions options, FinishKind kind) {
  const auto chosen = choose_files(summary, kind);
  const std::string missing = missing_items(chosen, kind);
  if (!missing.empty()) {
    TreeRemoval removal = co_await remove_tree_with_retries(run_folder);
    if (device_description)
      co_return ReadDeviceRefused{std::move(*device_description), 205, std::move(report), std::move(removal)};
    co_return ReadFailed{"The reading ended without " + missing + " arriving whole.", std::move(report),
                         std::move(removal)};
  }

  kept::KeptIndexFields fields{summary.backup_folder.lexically_relative(run_folder).generic_string(),
                               reading_end_of(kind), encrypted_at_start(options.has_backup_password)};
  std::vector<kept::KeptEntry> entries;
  entries.reserve(chosen.size());
  for (const auto& [path, file] : chosen) {
    const UploadRecord& record = *file.record;
    entries.push_back(kept::KeptEntry{path, file.host->lexically_relative(run_folder).generic_string(),
                                      record.entry.key, file_kind_of(record.entry.kind),
                                      std::string(record.entry.label), record.plain_size, record.sha256,
                                      record.file_id, record.end_seen});
  }

  auto seal = [run_folder, key = copy_key.copy(), fields = std::move(fields),
               entries = std::move(entries)]() -> Expected<kept::KeptIndex, core::IoError> {
    auto plaintext = TRY(kept::write_kept_index(fields, entries, std::nullopt));
    return write_and_read_back(run_folder, key, plaintext);
  };
  auto index = co_await core::async::run_blocking(std::move(seal));
  if (index) co_return ReadFinished{std::move(*index), std::move(report)};

  std::string text = "The kept copy could not be read back: " + index.error().text();
  // Only the index's writing can meet a full disk here; the reading then ends as any other full disk.
  const bool disk_full = classify_write_failure(index.error()).kind == KeepFailure::Kind::DiskFull;
  TreeRemoval removal = co_await remove_tree_with_retries(run_folder);
  co_return ReadFailed{std::move(text), std::move(report), std::move(removal), disk_full};
}

}  // namespace tarnik::device
