// The phone's file operations besides uploads, answered from the disk and the virtual folder
// together: the phone sees one backup folder although only kept files are on disk.
//
// Virtual-folder work runs under the state lock; disk work (tests, listings, removals, renames,
// copies, opening kept files) runs on the blocking pool with no lock held. Removals and renames
// that the system refuses for permission are tried again, at most kAttempts times in all, after
// waits of 100, 200, ... 500 ms on the runtime's timer. Nothing here follows a symbolic link into
// another tree: a link is removed, renamed or copied as a link.
#include <algorithm>
#include <chrono>
#include <functional>
#include <unordered_set>

#include "engine/core/async/blocking.hpp"
#include "engine/core/async/time.hpp"
#include "engine/core/platform/folder_tree.hpp"
#include "engine/core/platform/folders.hpp"
#include "engine/core/platform/paths.hpp"
#include "engine/device-link/default_file_operations.hpp"
#include "engine/device/reading/keep_delegate_state.hpp"

namespace tarnik::device {
namespace {

namespace fs = std::filesystem;
using core::IoError;
using core::async::run_blocking;
using link::LinkError;

// What the phone is told is free, whatever the disk holds: the writers of kept files watch the real
// free space themselves.
constexpr std::uint64_t kFreeSpaceShown = 4'398'046'511'104;  // 4 TiB
constexpr int kAttempts = 6;
constexpr std::chrono::milliseconds kRetryStep{100};  // the wait before attempt n + 1 is n steps

using Done = Expected<void, LinkError>;
using Attempt = std::function<Expected<void, IoError>()>;


IoError os_error(std::error_code error) {
  return error.category() == std::system_category() ? IoError::os_error(error.value()) : IoError::system(error);
}

bool is_permission_denied(const IoError& error) { return error.kind() == IoError::Kind::PermissionDenied; }

// Removes the path by its own facts: a folder with everything in it, anything else (a link
// included) as one entry. A path that is already gone counts as removed.
Expected<void, IoError> remove_path(core::platform::FileSystem& files, const fs::path& path) {
  auto removed = core::platform::remove_item(path, files);
  if (!removed && removed.error() != std::errc::no_such_file_or_directory) return unexpected(os_error(removed.error()));
  return {};
}

// Runs `attempt` on the blocking pool until it succeeds, fails otherwise than by a refusal of
// permission, or has been made kAttempts times. The waits hold no lock.
Task<Expected<void, IoError>> with_retries(Attempt attempt) {
  for (int made = 1;; ++made) {
    auto result = co_await run_blocking(attempt);
    if (result || made == kAttempts || !is_permission_denied(result.error())) co_return result;
    co_await core::async::sleep_for(kRetryStep * made);
  }
}

// Makes the missing folders from the run folder down to `path`, never the run folder itself: a
// disk job that outlived its reading's stop (its wait was cancelled, the job ran on) finds the run
// folder removed and makes nothing there again.
Expected<void, IoError> create_folders_below(const fs::path& root, const fs::path& path,
                                             core::platform::FileSystem& files = core::platform::system_file_system()) {
  if (!is_at_or_below(path, root)) return unexpected(IoError::invalid_input("a folder outside the run folder"));
  auto created = core::platform::create_folders_under(root, path.lexically_relative(root), files);
  if (!created) return unexpected(os_error(created.error()));
  return {};
}

// The disk copy, blocking: the destination's folders are made below the run folder, then every
// entry is copied by its own facts, a link as a link (see copy_keeping_links). The first failure
// ends the copy; what was copied stays.
Expected<void, IoError> copy_on_disk(const fs::path& root, const fs::path& from, const fs::path& to) {
  auto facts = core::platform::entry_facts(from, core::platform::Follow::never);
  if (!facts) return unexpected(os_error(facts.error()));
  TRY_VOID(create_folders_below(root, facts->kind == core::platform::EntryKind::folder ? to : to.parent_path()));
  auto copied = core::platform::copy_keeping_links(from, to);
  if (!copied) return unexpected(os_error(copied.error()));
  return {};
}

// Whether the path's own facts can be read (a link counts as itself).
bool has_own_entry(const fs::path& path) { return core::platform::entry_facts(path, core::platform::Follow::never).has_value(); }

link::FileTime wall_clock_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return {seconds.count(), static_cast<std::uint32_t>(nanoseconds.count())};
}

// A kept file's plaintext, read from its start.
class KeptReader final : public link::ByteReader {
 public:
  explicit KeptReader(kept::KeptFileReader reader) : stream_(std::move(reader)) {}
  Expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override { return stream_.read(buffer); }

 private:
  kept::KeptStream stream_;
};

}  // namespace

std::uint64_t KeepDelegate::free_disk_space(const fs::path&) { return kFreeSpaceShown; }

Task<Expected<std::unique_ptr<link::ByteReader>, LinkError>> KeepDelegate::open_for_read(fs::path path) {
  {
    std::lock_guard lock(parts_->state_mutex);
    if (!parts_->state.records.is_sealed(path)) co_return unexpected(LinkError::NotFound{});
    ++parts_->state.counters.read_back;
  }
  // The opening owns its copy of the key: a dropped backup may release the delegate first.
  auto key = std::make_shared<kept::CopyKey>(parts_->copy_key.copy());
  auto open = [path, key] { return kept::open_kept_file(path, *key); };
  auto opened = co_await run_blocking(open);
  if (!opened) co_return unexpected(LinkError::NotFound{});
  co_return std::unique_ptr<link::ByteReader>(std::make_unique<KeptReader>(std::move(*opened)));
}

// A folder that cannot be made for lack of space ends the reading as a full disk: the loop passes
// over the failure, and the kept file meant for the folder would fail only as "not found".
Task<Done> KeepDelegate::create_folder(fs::path path) {
  auto create = [root = root_, files = files_, path = std::move(path)] { return create_folders_below(root, path, *files); };
  auto created = co_await run_blocking(std::move(create));
  if (!created) {
    KeepFailure failure = classify_write_failure(created.error());
    if (failure.kind == KeepFailure::Kind::DiskFull) parts_->tally->record_first_failure(std::move(failure));
    co_return unexpected(LinkError::internal(created.error()));
  }
  co_return Done();
}

Task<Done> KeepDelegate::remove_item(fs::path path) {
  // The run folder holds the reading's kept files and, at the end, its index: a phone path that
  // names it (an empty or "../" path) never removes it.
  if (path == root_) co_return unexpected(LinkError::InternalError{"the run folder itself is never removed"});
  bool was_virtual = false;
  {
    std::lock_guard lock(parts_->state_mutex);
    KeepState& state = parts_->state;
    was_virtual = state.virtual_folder.is_virtual(path);
    state.records.end_writes(path);
    state.virtual_folder.remove_subtree(path);
    state.records.forget(path);
  }
  if (co_await link::default_item_exists(path)) {
    Attempt remove = [files = files_, path] { return remove_path(*files, path); };
    auto removed = co_await with_retries(remove);
    if (!removed) co_return unexpected(LinkError::internal(removed.error()));
    co_return Done();
  }
  if (was_virtual) co_return Done();
  co_return co_await link::default_remove_item(path);
}

Task<Done> KeepDelegate::move_item(fs::path from, fs::path to) {
  KeepState& state = parts_->state;
  if (!co_await link::default_item_exists(from)) {
    std::lock_guard lock(parts_->state_mutex);
    VirtualFolder& folder = state.virtual_folder;
    if (ByteCounter counter = folder.take(from)) {
      folder.remove_subtree(to);
      folder.add_file(to, std::move(counter));
      ++state.counters.virtual_moved;
    } else if (folder.has_folder_at_or_below(from)) {
      state.counters.virtual_moved += folder.rekey(from, to, false);
    } else {
      ++state.counters.missing_sources;
    }
    co_return Done();
  }

  if (from == to) co_return Done();
  if (is_at_or_below(to, from) || is_at_or_below(from, to))
    co_return unexpected(LinkError::InternalError{"a move into or onto its own folder"});
  {
    std::lock_guard lock(parts_->state_mutex);
    state.records.end_writes(from);
    state.records.end_writes(to);
  }

  auto look = [to] { return has_own_entry(to); };
  auto occupied = co_await run_blocking(look);
  if (occupied && *occupied) {
    Attempt remove = [files = files_, to] { return remove_path(*files, to); };
    auto removed = co_await with_retries(remove);
    if (!removed) co_return unexpected(LinkError::internal(removed.error()));
    std::lock_guard lock(parts_->state_mutex);
    state.virtual_folder.remove_subtree(to);
    state.records.forget(to);
  }

  Attempt rename = [files = files_, from, to]() -> Expected<void, IoError> {
    auto renamed = files->rename(from, to);
    if (!renamed) return unexpected(os_error(renamed.error()));
    return {};
  };
  auto renamed = co_await with_retries(rename);
  if (!renamed) co_return unexpected(LinkError::internal(renamed.error()));

  std::lock_guard lock(parts_->state_mutex);
  state.virtual_folder.remove_subtree(to);
  state.records.forget(to);
  state.virtual_folder.rekey(from, to, false);
  state.records.rekey(from, to, false);
  co_return Done();
}

Task<Done> KeepDelegate::copy_item(fs::path from, fs::path to) {
  // Copying a file onto itself would empty it before reading it.
  if (from == to) co_return Done();

  if (co_await link::default_item_exists(from)) {
    // A folder copied into a folder of its own would never run out of entries to copy.
    if (is_at_or_below(to, from)) co_return unexpected(LinkError::InternalError{"a copy into its own folder"});
    auto copy = [root = root_, from, to] { return copy_on_disk(root, from, to); };
    auto copied = co_await run_blocking(copy);
    if (!copied) co_return unexpected(LinkError::internal(copied.error()));
    std::lock_guard lock(parts_->state_mutex);
    KeepState& state = parts_->state;
    state.virtual_folder.remove_subtree(to);
    state.virtual_folder.rekey(from, to, true);
    state.records.rekey(from, to, true);
    co_return Done();
  }

  std::lock_guard lock(parts_->state_mutex);
  KeepState& state = parts_->state;
  VirtualFolder& folder = state.virtual_folder;
  if (ByteCounter counter = folder.lookup(from)) {
    folder.add_file(to, new_byte_counter(counter->load()));
    ++state.counters.virtual_copied;
  } else if (folder.has_folder_at_or_below(from)) {
    state.counters.virtual_copied += folder.rekey(from, to, true);
  } else {
    ++state.counters.missing_sources;
  }
  co_return Done();
}

Task<bool> KeepDelegate::item_exists(fs::path path) {
  {
    std::lock_guard lock(parts_->state_mutex);
    if (parts_->state.virtual_folder.is_virtual(path)) co_return true;
  }
  co_return co_await link::default_item_exists(path);
}

Task<bool> KeepDelegate::is_folder(fs::path path) {
  {
    std::lock_guard lock(parts_->state_mutex);
    const VirtualFolder& folder = parts_->state.virtual_folder;
    if (folder.has_folder_at_or_below(path) && !folder.is_file(path)) co_return true;
  }
  co_return co_await link::default_is_folder(path);
}

Task<Expected<std::vector<link::FolderEntry>, LinkError>> KeepDelegate::list_folder(fs::path path) {
  auto listing = co_await link::default_list_folder(path);

  std::lock_guard lock(parts_->state_mutex);
  KeepState& state = parts_->state;
  const VirtualFolder& folder = state.virtual_folder;
  if (!listing && !folder.has_folder_at_or_below(path)) co_return unexpected(std::move(listing.error()));
  std::vector<link::FolderEntry> entries = listing ? std::move(*listing) : std::vector<link::FolderEntry>{};

  // Kept files show the plaintext bytes received so far, not the sealed file's length.
  for (const auto& [name, received] : state.records.received_in(path)) {
    for (auto& entry : entries) {
      if (entry.name == name) entry.size = received;
    }
  }

  std::unordered_set<std::string> names;
  names.reserve(entries.size());
  for (const auto& entry : entries) names.insert(entry.name);
  std::uint64_t appended = 0;
  if (const VirtualFolder::Files* files = folder.files_in(path)) {
    const link::FileTime now = wall_clock_now();
    entries.reserve(entries.size() + files->size());
    for (const auto& [name, counter] : *files) {
      if (!names.insert(name).second) continue;
      entries.push_back({name, false, true, counter->load(), now});
      ++appended;
    }
  }
  for (std::string& name : folder.first_subfolders(path)) {
    if (!names.insert(name).second) continue;
    entries.push_back({std::move(name), true, false, 0, std::nullopt});
    ++appended;
  }
  ++state.counters.listings;
  state.counters.virtual_listed += appended;
  co_return entries;
}

}  // namespace tarnik::device
