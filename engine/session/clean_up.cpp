/*
 * Finds what a run has left behind, reports it as a plan, and later removes the parts the request
 * names. plan_clean_up removes nothing, but it stores the installer's path in the shared session,
 * and clean_up_step deletes that stored path without searching again, so a plan has to come first
 * for the installer to go. Made files and the phone's trust are judged afresh in both steps
 * through the same helpers. Each item ends as sent, as left in the answer, or as neither when
 * there was nothing to do.
 */
#include "engine/session/clean_up.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "engine/core/async/blocking.hpp"
#include "engine/core/async/time.hpp"
#include "engine/core/platform/paths.hpp"
#include "engine/core/utf8.hpp"
#include "engine/device/reading/backup_run.hpp"
#include "engine/device/watch/connected_facts.hpp"
#include "engine/kept/work_area.hpp"
#include "engine/messages/text.hpp"
#include "engine/session/closing.hpp"
#include "engine/session/export_step.hpp"
#include "engine/session/leftovers.hpp"
#include "engine/session/kept_copies.hpp"
#include "engine/session/placing_records.hpp"

namespace tarnik::session {

namespace fs = std::filesystem;
namespace platform = core::platform;

namespace {

// The files of this run's exports that are still as they were made; one moved away, or replaced
// by another under its name, is not ours any more.
std::vector<RecordedFile> made_files(SessionShared& shared) {
  std::vector<RecordedFile> files;
  auto exports = shared.exports.lock();
  for (const MadeExport& made : *exports) {
    // The order must match the one in which identities and sha256s were filled: index 0 is the
    // text, 1 the PDF, 2 the manifest. Swapping two paths would compare a file with another file's
    // identity.
    const std::array<const fs::path*, 3> paths = {&made.text, &made.pdf, &made.manifest};
    for (std::size_t i = 0; i < paths.size(); ++i) {
      RecordedFile file{*paths[i], made.identities[i], made.sha256s[i]};
      if (still_as_made(file)) files.push_back(std::move(file));
    }
  }
  return files;
}

constexpr std::array<std::string_view, 3> kInstallerBeginnings = {"tarnik import", "tarnik_import", "tarnik-import"};
// The length of each beginning above: 6 for "tarnik", 1 for the separator, 6 for "import".
constexpr std::size_t kInstallerShortest = 13;

// Expects a name already in lowercase and a kind other than None, since whatever is not Dmg is
// matched against the Windows endings. "tarnik-import(2).dmg" passes for Dmg; "tarnikimport.dmg"
// fails for want of a separator.
bool installer_name(std::string_view lowered, device::InstallerKind kind) {
  if (lowered.size() < kInstallerShortest) return false;
  if (std::none_of(kInstallerBeginnings.begin(), kInstallerBeginnings.end(),
                   [&](std::string_view start) { return lowered.starts_with(start); }))
    return false;
  if (kind == device::InstallerKind::Dmg) return lowered.ends_with(".dmg");
  return lowered.ends_with(".exe") || lowered.ends_with(".msi");
}

// Strictly later: seconds decide, and nanoseconds only when the seconds are equal. 100 s + 5 ns is
// later than 99 s + 900 ns; equal times give false both ways.
bool later(const platform::EntryFacts& a, const platform::EntryFacts& b) {
  return a.modified_seconds != b.modified_seconds ? a.modified_seconds > b.modified_seconds
                                                  : a.modified_nanoseconds > b.modified_nanoseconds;
}

}  // namespace

std::uint64_t folder_size(const fs::path& folder) { return platform::folder_bytes(folder); }

std::optional<FoundInstaller> find_installer(const fs::path& downloads, device::InstallerKind kind) {
  if (kind == device::InstallerKind::None) return std::nullopt;
  auto listing = platform::list_with_facts(downloads);
  if (!listing) return std::nullopt;
  std::optional<FoundInstaller> found;
  platform::EntryFacts found_facts;
  for (const platform::ListedEntry& entry : *listing) {
    const std::string lowered = messages::lowercase(core::utf8_lossy(entry.name));
    if (!installer_name(lowered, kind)) continue;
    // Facts can be absent for a listed entry; such an entry is passed over, as is a folder or a
    // link with a fitting name.
    if (!entry.facts || entry.facts->kind != platform::EntryKind::file) continue;
    // On equal times the entry found first stays.
    if (found && !later(*entry.facts, found_facts)) continue;
    // The path is built from the name as listed, not from the lowered, lossy text, which may not
    // name the real file.
    found = FoundInstaller{downloads / entry.name, entry.facts->size};
    found_facts = *entry.facts;
  }
  return found;
}

// The open copy is asked first. If it is of another phone, or holds no host id, the kept key
// decides. The inner block releases the reading lock before the key's lock is taken, so the two
// are never held together here.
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
  // The copy is made under the lock, so callers can wait on the phone afterwards without holding
  // up the watch state.
  auto watch = shared.watch.lock();
  if (watch->facts) return device::clone_device_facts(*watch->facts);
  if (watch->last_facts) return device::clone_device_facts(*watch->last_facts);
  return std::nullopt;
}

TARNIK_ASIO_FRAMES_BEGIN
Task<Expected<CleanUpPlan, SessionError>> plan_clean_up(std::shared_ptr<SessionShared> shared, CleanUpLimits limits) {
  CleanUpPlan plan;
  // The files of this run's exports that are still as made, and their sizes.
  const std::vector<RecordedFile> made = made_files(*shared);
  plan.files_count = made.size();
  for (const RecordedFile& file : made) plan.files_bytes += file.identity.size;

  // The stored path is overwritten by each plan, also with nothing, so a path from an earlier plan
  // does not linger when no installer is found.
  auto installer = find_installer(shared->config.downloads, shared->config.installer_kind);
  if (installer) plan.installer = CleanUpInstaller{core::utf8_lossy(installer->path.filename().native()), installer->bytes};
  *shared->installer.lock() = installer ? std::optional<fs::path>(installer->path) : std::nullopt;

  // With no phone seen in this run, the three trust fields stay false.
  if (auto facts = clone_watch_facts(*shared)) {
    plan.created_today = !facts->trusted_before;
    plan.made_by_app = device::trust_made_by_app(*facts, made_trust_host_id(*shared, facts->udid));
    // The phone is looked for only when the trust is this program's, so other plans do not spend
    // the listing limit on it.
    plan.connected = plan.made_by_app && (co_await device::find_listed_device(*facts, limits.listing)).has_value();
  }

  plan.copy_bytes = folder_size(shared->work_area);
  if (const auto& theme = shared->config.theme_file) {
    auto facts = platform::entry_facts(*theme, platform::Follow::links);
    plan.theme = facts && facts->kind == platform::EntryKind::file;
  }
  co_return plan;
}

// The parameters are taken by value because a coroutine outlives its caller's expression; the
// shared pointer keeps the session alive across every wait.
Task<Expected<std::vector<std::string>, SessionError>> clean_up_step(std::shared_ptr<SessionShared> shared,
                                                                    CleanUpRequest request, ItemSender on_item,
                                                                    CleanUpLimits limits) {
  std::vector<std::string> left;
  auto send = [&](const char* key) {
    if (on_item) on_item(key);
  };

  if (request.files) {
    // An export under way could write its files after they were counted gone: it is stopped, and
    // its end awaited, first.
    stop_exports(*shared);
    // False when the exports did not end in time. "files" is then left even if the removal below
    // succeeds.
    bool all = co_await exports_ended(shared, limits.exports);
    // Recorded first, so that a removal cut off is finished by the next start.
    std::vector<RecordedFile> made = made_files(*shared);
    WorkAreaRecord record(*shared, PlacingKind::removal);
    (void)record.record_removal(made);
    // Each file read through before it goes, off the engine's threads: one the user has rewritten
    // in place is theirs now and stays, whatever its size and time say.
    auto removing = [shared, made] { return remove_files_as_made(*shared->files, made); };
    auto ran = co_await core::async::run_blocking(std::move(removing));
    const bool removed = ran && *ran;
    // The record is kept after a failed removal, so the next start still has it to work from.
    if (removed) record.clear();
    all = all && removed;
    // The list of exports is cleared only on full success; otherwise a second clean-up can still
    // find the files.
    if (all) {
      shared->exports.lock()->clear();
      send(kItemFiles);
    } else {
      left.emplace_back(kItemFiles);
    }
  }

  // The copy: whatever is open is closed the way Stop closes it; a kept copy stays unless asked.
  std::optional<std::string> made_host_id;
  // Must come before the next two calls: they close the open copy and forget the kept key, the two
  // places the host id is read from. The untrust step needs it later.
  if (auto facts = clone_watch_facts(*shared)) made_host_id = made_trust_host_id(*shared, facts->udid);
  co_await close_current(shared, device::StopReason::Stop);
  forget_kept_key(*shared);
  // True without removing anything when removal was not asked for.
  const bool cleared = !request.remove_copy || co_await remove_kept_copies(shared) == KeptRemoval::AllGone;
  auto runs = kept::list_run_folders(shared->work_area);
  if (!runs) {
    left.emplace_back(kItemCopy);
  } else if (cleared && runs->empty()) {
    // An empty work area counts as gone, even if no copy was ever there.
    send(kItemCopy);
  } else if (cleared && !request.remove_copy) {
    auto unlocked = kept::list_unlocked_runs(shared->work_area);
    if (!unlocked || !unlocked->empty()) left.emplace_back(kItemCopy);  // only kept copies may remain
  } else {
    left.emplace_back(kItemCopy);
  }

  if (request.installer) {
    // Copied out, so the lock is free again during the removal and for the reset below.
    std::optional<fs::path> path = *shared->installer.lock();
    if (path) {
      if (platform::removed_or_absent(shared->files->remove(*path))) {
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
      // A phone that is not listed, refuses, or does not answer in time leaves the trust in place.
      // With the default limits the waits add up to 5 + 20 + 5 = 30 seconds at most.
      if (listed) {
        auto unpaired = co_await core::async::with_time_limit(limits.unpair,
                                                              facts->backend->unpair(*listed, facts->pairing.host_id));
        undone = unpaired && *unpaired;
      }
      // The pair record goes only after the phone has accepted; deleting it earlier would lose the
      // record of a trust that still stands.
      if (undone) {
        (void)co_await core::async::with_time_limit(limits.delete_record, facts->backend->delete_pair_record(facts->udid));
        send(kItemUntrust);
      } else {
        left.emplace_back(kItemUntrust);
      }
    }
  }

  if (request.theme && shared->config.theme_file) {
    const platform::FileResult removed = shared->files->remove(*shared->config.theme_file);
    // Unlike the installer, a theme file already absent is neither sent nor left.
    if (removed) send(kItemTheme);
    else if (!platform::removed_or_absent(removed)) left.emplace_back(kItemTheme);
  }
  co_return left;
}
TARNIK_ASIO_FRAMES_END

}  // namespace tarnik::session
