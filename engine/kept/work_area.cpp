/*
 * Finds, orders, writes and removes the run folders of a work folder. A name prefix picks the
 * candidates and holds_lock splits them: runs with a lock become the kept copies, ordered by
 * sequence, and the others the unlocked runs. The lock is thus what makes a folder a kept copy, so
 * removal takes it away first and deletes the rest afterwards, with retries. Pruning and stamping
 * are best effort and report no failures.
 */
#include "engine/kept/work_area.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "engine/core/platform/folders.hpp"
#include "engine/core/utf8.hpp"
#include "engine/kept/index_format.hpp"

namespace tarnik::kept {
namespace {

namespace fs = std::filesystem;
namespace platform = core::platform;

core::IoError from(const std::error_code& error) { return core::IoError::system(error); }

// Whether an error is "not found".
bool is_not_found(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// 32 hex digits are the length a 16-byte FileId has in hex.
bool is_hex_name(const std::string& name) {
  return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Copies with a sequence come first, the higher the earlier, then those without, and ties go by
// folder: sequences 7, none and 9 come out as 9, 7, none.
bool before_in_listing(const KeptCopyListing& a, const KeptCopyListing& b) {
  auto ka = a.lock.sequence(), kb = b.lock.sequence();
  if (ka.has_value() != kb.has_value()) return ka.has_value();
  if (ka && *ka != *kb) return *ka > *kb;
  return a.folder < b.folder;
}

// Whether anything has the path, a link included; an entry whose metadata cannot be read is gone.
bool still_there(const fs::path& path) {
  std::error_code error;
  (void)fs::symlink_status(path, error);
  return !error;
}

// Runs `remove` until it succeeds or finds nothing there, sleeping 0.1 to 0.5 s after each of the
// first five failures; after the last, the tree is gone when `there` no longer sees it.
template <class Remove, class There>
bool retry_removal(Remove remove, There there) {
  // Six tries in all, with pauses of 100, 200, 300, 400 and 500 ms between them, so a removal that
  // keeps failing blocks the caller for at least 1.5 s.
  for (int attempt = 0;; ++attempt) {
    auto removed = remove();
    if (removed || is_not_found(removed.error())) return true;
    if (attempt == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * (attempt + 1)));
  }
  return !there();
}

}  // namespace

// In doubt the answer is yes: errors other than not found count as a lock, which keeps a run that
// cannot be looked into out of list_unlocked_runs. A link to a folder is not followed and holds no
// lock.
bool holds_lock(const fs::path& path) {
  std::error_code error;
  auto status = fs::symlink_status(path, error);
  if (error) return !is_not_found(error);
  if (!fs::is_directory(status)) return false;
  (void)fs::symlink_status(path / kLockFileName, error);
  if (error) return !is_not_found(error);
  return true;
}

Expected<std::vector<fs::path>, core::IoError> list_run_folders(const fs::path& work_folder) {
  std::error_code error;
  fs::directory_iterator it(work_folder, error);
  if (error) return unexpected(from(error));
  std::vector<fs::path> runs;
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return unexpected(from(error));
    if (core::utf8_lossy(it->path().filename().native()).starts_with(kRunFolderPrefix)) runs.push_back(it->path());
  }
  if (error) return unexpected(from(error));
  std::sort(runs.begin(), runs.end());
  return runs;
}

Expected<std::vector<fs::path>, core::IoError> list_unlocked_runs(const fs::path& work_folder) {
  auto runs = TRY(list_run_folders(work_folder));
  std::erase_if(runs, [](const fs::path& run) { return holds_lock(run); });
  return runs;
}

Expected<std::vector<KeptCopyListing>, core::IoError> list_kept_copies(const fs::path& work_folder) {
  auto runs = TRY(list_run_folders(work_folder));
  std::vector<KeptCopyListing> copies;
  for (const auto& run : runs) {
    if (!holds_lock(run)) continue;
    LockState lock = read_lock(run);
    // The lock can vanish between holds_lock and read_lock; the run is then no kept copy.
    if (lock.is<LockState::Absent>()) continue;
    // A copy whose lock cannot be read stays in the list as Damaged, without its error, so callers
    // of this list do not meet Unreadable.
    if (lock.is<LockState::Unreadable>()) lock = LockState{LockState::Damaged{}};
    KeptCopyListing listing{run, std::nullopt, std::move(lock)};
    struct stat info {};
    if (::stat((run / kLockFileName).c_str(), &info) == 0)
      listing.lock_modified = std::chrono::sys_time<std::chrono::nanoseconds>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
    copies.push_back(std::move(listing));
  }
  std::stable_sort(copies.begin(), copies.end(), before_in_listing);
  return copies;
}

Expected<std::optional<KeptCopyListing>, core::IoError> newest_kept_copy(const fs::path& work_folder) {
  auto copies = TRY(list_kept_copies(work_folder));
  if (copies.empty()) return std::optional<KeptCopyListing>{};
  // The front has the highest sequence; a copy without one comes up only when no copy has any.
  return std::optional<KeptCopyListing>(std::move(copies.front()));
}

// Replaces rather than overwrites: the old entry goes, and the exclusive creation then fails if
// something still has the name. Success is returned only after the sync, so a caller can rename
// the file into place afterwards.
Expected<void, core::IoError> write_synced(int folder, std::string_view name, std::span<const std::uint8_t> bytes) {
  // A folder under the name is left for the exclusive creation to refuse.
  if (auto removed = platform::remove_at(folder, name);
      !removed && removed.error() != std::errc::no_such_file_or_directory && removed.error() != std::errc::is_a_directory)
    return unexpected(core::IoError::system(removed.error()));
  auto file = TRY(core::io_result(platform::create_exclusive_at(folder, name, 0666)));
  TRY_VOID(core::io_result(platform::write_all(file.get(), bytes)));
  TRY_VOID(core::io_result(platform::full_sync(file.get())));
  return {};
}

// kLockTemporaryName must already be complete in the folder, since this rename is the moment it
// becomes the lock that holds_lock and read_lock look for.
Expected<void, core::IoError> commit_lock(int folder) {
  return core::io_result(platform::rename_at(folder, kLockTemporaryName, folder, kLockFileName));
}

// Keeps the lock, the index and regular files with hex names, and tries to delete the rest.
// Folders are tested first, so even a folder named `lock` goes.
void prune_kept_folder(int folder) {
  auto entries = platform::list_folder(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.kind == platform::EntryKind::folder) {
      remove_tree_retrying(folder, entry.name);
      continue;
    }
    if (entry.name == kLockFileName || entry.name == index_format::kFileName) continue;
    // A kept file is a regular file: a link or a pipe under such a name goes, as itself.
    if (entry.kind == platform::EntryKind::file && is_hex_name(entry.name)) continue;
    (void)platform::remove_at(folder, entry.name);
  }
}

void prune_kept_folder(const fs::path& folder) {
  if (auto opened = platform::open_folder(folder)) prune_kept_folder(opened->get());
}

void stamp_kept_times(int folder, std::chrono::system_clock::time_point time) {
  if (auto entries = platform::list_folder(folder))
    for (const auto& entry : *entries) (void)platform::set_times_at(folder, entry.name, time);
  (void)platform::set_times(folder, time);
}

void stamp_kept_times(const fs::path& folder, std::chrono::system_clock::time_point time) {
  if (auto opened = platform::open_folder(folder)) stamp_kept_times(opened->get(), time);
}

bool remove_tree_retrying(int folder, std::string_view name) {
  return retry_removal([&] { return platform::remove_tree(folder, name); },
                       [&] { return static_cast<bool>(platform::entry_kind(folder, name)); });
}

bool remove_tree_retrying(const fs::path& path) {
  return retry_removal([&] { return platform::remove_tree(path); }, [&] { return still_there(path); });
}

Expected<void, core::IoError> remove_lock(const fs::path& folder) {
  auto opened = platform::open_folder(folder);
  // No folder means no lock, so removing twice is no error.
  if (!opened && opened.error() == std::errc::no_such_file_or_directory) return {};
  if (!opened) return unexpected(core::IoError::system(opened.error()));
  if (auto removed = platform::remove_tree(opened->get(), kLockFileName);
      !removed && removed.error() != std::errc::no_such_file_or_directory)
    return unexpected(core::IoError::system(removed.error()));
  (void)platform::full_sync(opened->get());
  return {};
}

Expected<bool, core::IoError> remove_kept_copy_folder(const fs::path& folder) {
  // The lock goes first: if the tree can then be deleted just in part, what remains lists as an
  // unlocked run, not as a kept copy. If the lock cannot be removed, nothing else is touched.
  TRY_VOID(remove_lock(folder));
  remove_tree_retrying(folder);
  // True means that something is left after the retries.
  return still_there(folder);
}

}  // namespace tarnik::kept
