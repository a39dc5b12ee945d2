#include "engine/kept/work_area.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "engine/core/encoding.hpp"
#include "engine/core/utf8.hpp"
#include "engine/kept/index_format.hpp"

namespace tarnik::kept {
namespace {

namespace fs = std::filesystem;

core::IoError from(const std::error_code& error) { return core::IoError::system(error.value()); }

// Whether an error is "not found".
bool is_not_found(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

bool is_hex_name(const std::string& name) {
  return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool before_in_listing(const KeptCopyListing& a, const KeptCopyListing& b) {
  auto ka = a.lock.sequence(), kb = b.lock.sequence();
  if (ka.has_value() != kb.has_value()) return ka.has_value();
  if (ka && *ka != *kb) return *ka > *kb;
  return a.folder < b.folder;
}

struct Rename {
  std::string path;  // the entry's Path
  std::string old_name;
  std::string new_name;
};

// Puts the folder back as it was before keeping began, as far as it can; the failure is returned.
core::IoError undo_keep(const fs::path& folder, const CopyKey& key, const std::vector<Rename>& renames, KeptIndex& index,
                  core::IoError failure) {
  std::error_code ignored;
  fs::remove(folder / kIndexTemporaryName, ignored);
  fs::remove(folder / kLockTemporaryName, ignored);
  for (auto it = renames.rbegin(); it != renames.rend(); ++it)
    fs::rename(folder / it->new_name, folder / it->old_name, ignored);
  if (auto fresh = read_kept_index(folder, key)) index = std::move(*fresh);
  return failure;
}

}  // namespace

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
    if (lock.is<LockState::Absent>()) continue;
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
  return std::optional<KeptCopyListing>(std::move(copies.front()));
}

Expected<void, core::IoError> write_synced(const fs::path& path, std::span<const std::uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(core::IoError::system(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      ::close(fd);
      return unexpected(core::IoError::system(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    return unexpected(core::IoError::system(error));
  }
  if (::close(fd) != 0) return unexpected(core::IoError::system(errno));
  return {};
}

Expected<void, core::IoError> sync_path(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(core::IoError::system(errno));
  int result = ::fsync(fd), error = errno;
  ::close(fd);
  if (result != 0) return unexpected(core::IoError::system(error));
  return {};
}

Expected<void, core::IoError> commit_lock(const fs::path& folder) {
  std::error_code error;
  fs::rename(folder / kLockTemporaryName, folder / kLockFileName, error);
  if (error) return unexpected(from(error));
  return {};
}

void prune_kept_folder(const fs::path& folder) {
  std::error_code error;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    std::error_code kind_error;
    if (it->is_directory(kind_error) && !it->is_symlink(kind_error)) {
      doomed.push_back(it->path());
      continue;
    }
    if (name == kLockFileName || name == index_format::kFileName || is_hex_name(name)) continue;
    doomed.push_back(it->path());
  }
  for (const auto& path : doomed) {
    std::error_code kind_error;
    if (fs::is_directory(fs::symlink_status(path, kind_error))) remove_tree_retrying(path);
    else fs::remove(path, kind_error);
  }
}

void stamp_kept_times(const fs::path& folder, std::chrono::system_clock::time_point time) {
  auto since_epoch = time.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds.count());
  times[0].tv_nsec = times[1].tv_nsec =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  auto stamp = [&](const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    ::futimens(fd, times);
    ::close(fd);
  };
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) stamp(it->path());
  stamp(folder);
}

bool remove_tree_retrying(const fs::path& path) {
  for (int attempt = 0;; ++attempt) {
    std::error_code error;
    fs::remove_all(path, error);
    if (!error || is_not_found(error)) return true;
    if (attempt == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * (attempt + 1)));
  }
  std::error_code error;
  (void)fs::symlink_status(path, error);
  return static_cast<bool>(error);
}

Expected<void, core::IoError> remove_lock(const fs::path& folder) {
  std::error_code error;
  fs::remove(folder / kLockFileName, error);
  if (error && !is_not_found(error)) return unexpected(from(error));
  (void)sync_path(folder);
  return {};
}

Expected<bool, core::IoError> remove_kept_copy_folder(const fs::path& folder) {
  TRY_VOID(remove_lock(folder));
  remove_tree_retrying(folder);
  std::error_code error;
  (void)fs::symlink_status(folder, error);
  return !error;
}

Expected<std::uint64_t, core::IoError> keep_copy(const KeepInput& input) {
  KeptIndex& index = *input.index;
  const fs::path folder = index.run_folder;
  auto step = [&](KeepStep s) {
    if (input.after_step) input.after_step(s);
  };

  // 1-4: the other kept copies, the folder's place, its lock, the sequence.
  std::vector<KeptCopyListing> others;
  if (auto listed = list_kept_copies(input.work_folder)) others = std::move(*listed);
  step(KeepStep::Listed);
  std::error_code error;
  if (fs::weakly_canonical(folder.parent_path(), error) != fs::weakly_canonical(input.work_folder, error) ||
      !folder.filename().string().starts_with(kRunFolderPrefix))
    return unexpected(core::IoError::invalid_input("not a reading of this work area"));
  LockState own = read_lock(folder);
  if (own.is<LockState::Valid>() || own.is<LockState::Newer>() || own.is<LockState::Damaged>())
    return unexpected(core::IoError::already_exists("the copy is already kept"));
  std::uint64_t sequence = 1;
  for (const auto& other : others)
    if (other.folder != folder && other.lock.sequence()) sequence = std::max(sequence, *other.lock.sequence() + 1);
  step(KeepStep::Checked);

  // 5: every kept file under a new random name.
  std::vector<Rename> renames;
  std::vector<KeptEntry> entries;
  for (auto& [path, file] : index.files) {
    auto checked = check_relative_path(file.entry.physical);
    if (!checked) return unexpected(undo_keep(folder, *input.copy_key, renames, index, checked.error()));
    auto name_bytes = random_salt();
    if (!name_bytes) return unexpected(undo_keep(folder, *input.copy_key, renames, index, name_bytes.error()));
    std::string new_name = core::hex_encode(*name_bytes);
    fs::rename(folder / file.entry.physical, folder / new_name, error);
    if (error) return unexpected(undo_keep(folder, *input.copy_key, renames, index, from(error)));
    renames.push_back({path, file.entry.physical, new_name});
    KeptEntry entry = file.entry;
    entry.physical = new_name;
    entries.push_back(std::move(entry));
  }
  step(KeepStep::Renamed);

  // 6-11: the new index and the lock, written and synced under temporary names; the index in place.
  auto fail = [&](core::IoError e) { return unexpected(undo_keep(folder, *input.copy_key, renames, index, std::move(e))); };
  auto plaintext = write_kept_index(index.fields, entries, input.record);
  if (!plaintext) return fail(plaintext.error());
  auto writer = KeptFileWriter::to_memory(*input.copy_key);
  if (!writer) return fail(writer.error());
  if (auto written = writer->write(plaintext->span()); !written) return fail(written.error());
  plaintext->clear();
  if (auto finished = writer->finish(); !finished) return fail(finished.error());
  core::SecureBytes sealed = writer->take_sealed();
  if (auto written = write_synced(folder / kIndexTemporaryName, sealed.span()); !written) return fail(written.error());
  step(KeepStep::IndexWritten);
  auto lock = seal_lock(sequence, *input.lock_key, *input.copy_key);
  if (!lock) return fail(lock.error());
  if (auto written = write_synced(folder / kLockTemporaryName, *lock); !written) return fail(written.error());
  step(KeepStep::LockWritten);
  fs::rename(folder / kIndexTemporaryName, folder / index_format::kFileName, error);
  if (error) return fail(from(error));
  step(KeepStep::IndexCommitted);

  // 12: the one step at which the folder becomes kept.
  if (auto committed = commit_lock(folder); !committed) {
    fs::remove(folder / kLockTemporaryName, error);
    if (auto fresh = read_kept_index(folder, *input.copy_key)) index = std::move(*fresh);
    return unexpected(committed.error());
  }
  step(KeepStep::LockCommitted);

  // 13-15: tidy, check what was written, and leave one kept copy.
  (void)sync_path(folder);
  prune_kept_folder(folder);
  stamp_kept_times(folder, std::chrono::system_clock::now());
  step(KeepStep::Tidied);
  auto fresh = read_kept_index(folder, *input.copy_key);
  if (!fresh) {
    fs::remove(folder / kLockFileName, error);
    return unexpected(fresh.error());
  }
  index = std::move(*fresh);
  step(KeepStep::ReadBack);
  for (const auto& other : others)
    if (other.folder != folder) (void)remove_kept_copy_folder(other.folder);
  step(KeepStep::OthersRemoved);
  return sequence;
}

}  // namespace tarnik::kept
