#include "engine/session/clean_up.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "engine/core/async/time.hpp"
#include "engine/core/utf8.hpp"
#include "engine/device/reading/backup_run.hpp"
#include "engine/device/watch/connected_facts.hpp"
#include "engine/kept/work_area.hpp"
#include "engine/messages/text.hpp"
#include "engine/session/closing.hpp"
#include "engine/session/leftovers.hpp"
#include "engine/session/kept_copies.hpp"

namespace tarnik::session {

namespace fs = std::filesystem;

namespace {

// Removes one file (never a folder, never through a link); 0, or the errno of the failure.
int remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

std::optional<struct stat> entry_info(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

// The sizes under an open folder, which this call closes.
std::uint64_t size_under(int folder_fd) {
  DIR* folder = ::fdopendir(folder_fd);
  if (!folder) {
    ::close(folder_fd);
    return 0;
  }
  std::uint64_t total = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      const int inner = ::openat(::dirfd(folder), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner >= 0) total += size_under(inner);
    } else {
      total += static_cast<std::uint64_t>(info.st_size);
    }
  }
  ::closedir(folder);
  return total;
}

std::vector<fs::path> export_paths(SessionShared& shared) {
  std::vector<fs::path> paths;
  auto exports = shared.exports.lock();
  for (const MadeExport& made : *exports)
    for (const fs::path* path : {&made.text, &made.pdf, &made.manifest}) paths.push_back(*path);
  return paths;
}

constexpr std::array<std::string_view, 3> kInstallerBeginnings = {"tarnik import", "tarnik_import", "tarnik-import"};
constexpr std::size_t kInstallerShortest = 13;

bool installer_name(std::string_view lowered, device::InstallerKind kind) {
  if (lowered.size() < kInstallerShortest) return false;
  if (std::none_of(kInstallerBeginnings.begin(), kInstallerBeginnings.end(),
                   [&](std::string_view start) { return lowered.starts_with(start); }))
    return false;
  if (kind == device::InstallerKind::Dmg) return lowered.ends_with(".dmg");
  return lowered.ends_with(".exe") || lowered.ends_with(".msi");
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

std::uint64_t folder_size(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 0 : size_under(fd);
}

std::optional<FoundInstaller> find_installer(const fs::path& downloads, device::InstallerKind kind) {
  if (kind == device::InstallerKind::None) return std::nullopt;
  std::error_code error;
  fs::directory_iterator it(downloads, error);
  if (error) return std::nullopt;
  std::optional<FoundInstaller> found;
  timespec found_time{};
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path path = it->path();
    const std::string lowered = messages::lowercase(core::utf8_lossy(path.filename().native()));
    if (!installer_name(lowered, kind)) continue;
    auto info = entry_info(path);
    if (!info || !S_ISREG(info->st_mode)) continue;
    if (found && !later(info->st_mtim, found_time)) continue;
    found = FoundInstaller{path, static_cast<std::uint64_t>(info->st_size)};
    found_time = info->st_mtim;
  }
  return found;
}

std::optional<std::string> made_trust_host_id(SessionShared& shared, const std::string& udid) {
  {
    auto slot = shared.reading.lock();
    if (auto* opened = slot->state.get<CopyState::Opened>())
      if (opened->copy.facts.udid == udid && opened->copy.facts.trust_host_id) return opened->copy.facts.trust_host_id;
  }
  auto key = shared.kept_key.lock();
  if (*key && (*key)->udid == udid) return (*key)->trust_host_id;
  return std::nullopt;
}

std::optional<device::DeviceFacts> clone_watch_facts(SessionShared& shared) {
  auto watch = shared.watch.lock();
  if (watch->facts) return device::clone_device_facts(*watch->facts);
  if (watch->last_facts) return device::clone_device_facts(*watch->last_facts);
  return std::nullopt;
}

TARNIK_ASIO_FRAMES_BEGIN
Task<Expected<CleanUpPlan, SessionError>> plan_clean_up(std::shared_ptr<SessionShared> shared, CleanUpLimits limits) {
  CleanUpPlan plan;
  // The files of this run's exports that are still there, and their sizes as they are now.
  std::vector<fs::path> made;
  for (const fs::path& path : export_paths(*shared))
    if (entry_info(path)) made.push_back(path);
  plan.files_count = made.size();
  for (const fs::path& path : made)
    if (auto info = entry_info(path)) plan.files_bytes += static_cast<std::uint64_t>(info->st_size);

  auto installer = find_installer(shared->config.downloads, shared->config.installer_kind);
  if (installer) plan.installer = CleanUpInstaller{core::utf8_lossy(installer->path.filename().native()), installer->bytes};
  *shared->installer.lock() = installer ? std::optional<fs::path>(installer->path) : std::nullopt;

  if (auto facts = clone_watch_facts(*shared)) {
    plan.created_today = !facts->trusted_before;
    plan.made_by_app = device::trust_made_by_app(*facts, made_trust_host_id(*shared, facts->udid));
    plan.connected = plan.made_by_app && (co_await device::find_listed_device(*facts, limits.listing)).has_value();
  }

  plan.copy_bytes = folder_size(shared->work_area);
  if (const auto& theme = shared->config.theme_file) {
    struct stat info {};
    plan.theme = ::stat(theme->c_str(), &info) == 0 && S_ISREG(info.st_mode);
  }
  co_return plan;
}

Task<Expected<std::vector<std::string>, SessionError>> clean_up_step(std::shared_ptr<SessionShared> shared,
                                                                    CleanUpRequest request, ItemSender on_item,
                                                                    CleanUpLimits limits) {
  std::vector<std::string> left;
  auto send = [&](const char* key) {
    if (on_item) on_item(key);
  };

  if (request.files) {
    bool all = true;
    for (const fs::path& path : export_paths(*shared)) {
      const int error = remove_file(path);
      if (error != 0 && error != ENOENT) all = false;
    }
    if (all) {
      shared->exports.lock()->clear();
      send(kItemFiles);
    } else {
      left.emplace_back(kItemFiles);
    }
  }

  // The copy: whatever is open is closed the way Stop closes it; a kept copy stays unless asked.
  std::optional<std::string> made_host_id;
  if (auto facts = clone_watch_facts(*shared)) made_host_id = made_trust_host_id(*shared, facts->udid);
  co_await close_current(shared, device::StopReason::Stop);
  forget_kept_key(*shared);
  const bool cleared = !request.remove_copy || co_await remove_kept_copies(shared) == KeptRemoval::AllGone;
  auto runs = kept::list_run_folders(shared->work_area);
  if (!runs) {
    left.emplace_back(kItemCopy);
  } else if (cleared && runs->empty()) {
    send(kItemCopy);
  } else if (cleared && !request.remove_copy) {
    auto unlocked = kept::list_unlocked_runs(shared->work_area);
    if (!unlocked || !unlocked->empty()) left.emplace_back(kItemCopy);  // only kept copies may remain
  } else {
    left.emplace_back(kItemCopy);
  }

  if (request.installer) {
    std::optional<fs::path> path = *shared->installer.lock();
    if (path) {
      const int error = remove_file(*path);
      if (error == 0 || error == ENOENT) {
        shared->installer.lock()->reset();
        send(kItemInstaller);
      } else {
        left.emplace_back(kItemInstaller);
      }
    }
  }

  // A trust this program did not make is never touched.
  if (request.untrust) {
    auto facts = clone_watch_facts(*shared);
    if (facts && device::trust_made_by_app(*facts, made_host_id)) {
      auto listed = co_await device::find_listed_device(*facts, limits.listing);
      bool undone = false;
      if (listed) {
        auto unpaired = co_await core::async::with_time_limit(limits.unpair,
                                                              facts->backend->unpair(*listed, facts->pairing.host_id));
        undone = unpaired && *unpaired;
      }
      if (undone) {
        (void)co_await core::async::with_time_limit(limits.delete_record, facts->backend->delete_pair_record(facts->udid));
        send(kItemUntrust);
      } else {
        left.emplace_back(kItemUntrust);
      }
    }
  }

  if (request.theme && shared->config.theme_file) {
    const int error = remove_file(*shared->config.theme_file);
    if (error == 0) send(kItemTheme);
    else if (error != ENOENT) left.emplace_back(kItemTheme);
  }
  co_return left;
}
TARNIK_ASIO_FRAMES_END

}  // namespace tarnik::session
