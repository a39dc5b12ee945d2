#include "engine/kept/keep_copy.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "engine/core/encoding.hpp"
#include "engine/core/platform/folders.hpp"
#include "engine/kept/index_format.hpp"
#include "engine/kept/work_area.hpp"

namespace tarnik::kept {
namespace {

namespace fs = std::filesystem;
namespace platform = core::platform;

core::IoError not_a_reading() { return core::IoError::invalid_input("not a reading of this work area"); }

// Opens the run folder, which must be a folder named "run-..." directly in the work folder, not a
// link to one.
Expected<platform::FileDescriptor, core::IoError> open_run_folder(const fs::path& work_folder, const fs::path& folder) {
  if (!folder.has_filename() || !folder.filename().native().starts_with(kRunFolderPrefix))
    return unexpected(not_a_reading());
  std::error_code error;
  if (!fs::equivalent(folder.parent_path(), work_folder, error) || error) return unexpected(not_a_reading());
  auto opened = platform::open_folder(folder);
  if (!opened && (opened.error() == std::errc::too_many_symbolic_link_levels || opened.error() == std::errc::not_a_directory))
    return unexpected(not_a_reading());
  return core::io_result(std::move(opened));
}

// A kept file moved from where the reading left it (its Physical) to its new name in the run folder.
struct Rename {
  std::string old_physical;
  std::string new_name;
};

// Moves the kept file at `physical` to `new_name` in the run folder. Every folder on the way is
// opened without following a link, and the file itself must not be a link (ELOOP).
Expected<void, core::IoError> move_kept_file(int run, const std::string& physical, const std::string& new_name) {
  auto place = TRY(core::io_result(platform::reach(run, physical)));
  auto kind = TRY(core::io_result(platform::entry_kind(place.folder.get(), place.name)));
  if (kind == platform::EntryKind::link) return unexpected(core::IoError::system(ELOOP));
  return core::io_result(platform::rename_at(place.folder.get(), place.name, run, new_name));
}

// Puts the folder back as it was before keeping began, as far as it can: the temporary files go,
// each renamed kept file gets its old name back (the last renamed first), and the index is read
// again. Every error on the way is passed over; the failure given is returned.
core::IoError undo_keep(int run, const fs::path& folder, const CopyKey& key, const std::vector<Rename>& renames,
                        KeptIndex& index, core::IoError failure) {
  (void)platform::remove_at(run, kIndexTemporaryName);
  (void)platform::remove_at(run, kLockTemporaryName);
  for (auto it = renames.rbegin(); it != renames.rend(); ++it)
    if (auto place = platform::reach(run, it->old_physical))
      (void)platform::rename_at(run, it->new_name, place->folder.get(), place->name);
  if (auto fresh = read_kept_index(folder, key)) index = std::move(*fresh);
  return failure;
}

// The sealed bytes of the new index: the same fields, the entries under their new names, the record.
Expected<core::SecureBytes, core::IoError> seal_new_index(const KeptIndex& index, const std::vector<KeptEntry>& entries,
                                                          const KeepInput& input) {
  auto plaintext = TRY(write_kept_index(index.fields, entries, input.record));
  auto writer = TRY(KeptFileWriter::to_memory(*input.copy_key));
  TRY_VOID(writer.write(plaintext.span()));
  plaintext.clear();
  TRY_VOID(writer.finish());
  return writer.take_sealed();
}

}  // namespace

Expected<std::uint64_t, core::IoError> keep_copy(const KeepInput& input) {
  KeptIndex& index = *input.index;
  const fs::path folder = index.run_folder;
  auto step = [&](KeepStep s) {
    if (input.after_step) input.after_step(s);
  };

  // The other kept copies, to be removed once this one is kept; when they cannot be listed, none are.
  std::vector<KeptCopyListing> others;
  if (auto listed = list_kept_copies(input.work_folder)) others = std::move(*listed);
  step(KeepStep::Listed);

  // A reading of this work area that is not kept yet, and its sequence: one above every other copy's.
  auto run_folder = TRY(open_run_folder(input.work_folder, folder));
  const int run = run_folder.get();
  LockState own = read_lock(folder);
  if (own.is<LockState::Valid>() || own.is<LockState::Newer>() || own.is<LockState::Damaged>())
    return unexpected(core::IoError::already_exists("the copy is already kept"));
  std::uint64_t sequence = 1;
  for (const auto& other : others)
    if (other.folder != folder && other.lock.sequence()) sequence = std::max(sequence, *other.lock.sequence() + 1);
  step(KeepStep::Checked);

  // Every kept file under a new random name directly in the run folder. Any failure from here until
  // the lock is committed puts the folder back as it was.
  std::vector<Rename> renames;
  auto fail = [&](core::IoError error) {
    return unexpected(undo_keep(run, folder, *input.copy_key, renames, index, std::move(error)));
  };
  std::vector<KeptEntry> entries;
  for (auto& [path, file] : index.files) {
    auto checked = check_relative_path(file.entry.physical);
    if (!checked) return fail(checked.error());
    auto name_bytes = random_salt();
    if (!name_bytes) return fail(name_bytes.error());
    std::string new_name = core::hex_encode(*name_bytes);
    if (auto moved = move_kept_file(run, *checked, new_name); !moved) return fail(moved.error());
    renames.push_back({*checked, new_name});
    KeptEntry entry = file.entry;
    entry.physical = new_name;
    entries.push_back(std::move(entry));
  }
  step(KeepStep::Renamed);

  // The new index and the lock, written and synced under temporary names; then the index in place.
  auto sealed = seal_new_index(index, entries, input);
  if (!sealed) return fail(sealed.error());
  if (auto written = write_synced(run, kIndexTemporaryName, sealed->span()); !written) return fail(written.error());
  sealed->clear();
  step(KeepStep::IndexWritten);
  auto lock = seal_lock(sequence, *input.lock_key, *input.copy_key);
  if (!lock) return fail(lock.error());
  if (auto written = write_synced(run, kLockTemporaryName, *lock); !written) return fail(written.error());
  step(KeepStep::LockWritten);
  if (auto renamed = platform::rename_at(run, kIndexTemporaryName, run, index_format::kFileName); !renamed)
    return fail(core::IoError::system(renamed.error()));
  step(KeepStep::IndexCommitted);

  // The one step at which the folder becomes kept. If it fails the index already names the new
  // files, which keep their names; the copy is not kept.
  if (auto committed = commit_lock(run); !committed) {
    (void)platform::remove_at(run, kLockTemporaryName);
    if (auto fresh = read_kept_index(folder, *input.copy_key)) index = std::move(*fresh);
    return unexpected(committed.error());
  }
  step(KeepStep::LockCommitted);

  // Tidy: the folder synced, everything but the copy's own files removed, all of it stamped now.
  (void)platform::full_sync(run);
  prune_kept_folder(run);
  stamp_kept_times(run, std::chrono::system_clock::now());
  step(KeepStep::Tidied);

  // What was written must read back; if it does not, the folder is no longer kept.
  auto fresh = read_kept_index(folder, *input.copy_key);
  if (!fresh) {
    (void)platform::remove_at(run, kLockFileName);
    return unexpected(fresh.error());
  }
  index = std::move(*fresh);
  step(KeepStep::ReadBack);

  // At most one kept copy remains.
  for (const auto& other : others)
    if (other.folder != folder) (void)remove_kept_copy_folder(other.folder);
  step(KeepStep::OthersRemoved);
  return sequence;
}

}  // namespace tarnik::kept
