/*
 * Opens, removes and reports kept copies by joining two sources of truth: the folders in the work
 * area and the session's reading slot. Disk work runs through run_blocking, with listing and
 * removal under the work-area mutex, while the slot's lock is held only in short blocks that end
 * before the next co_await. Since the slot can change during such a wait, opening claims it with a
 * fresh reading id and checks that id again before installing its result. Removal empties the slot
 * of an open kept copy before it deletes folders. The remembered key, under a lock of its own, is
 * set after a successful opening and dropped before a removal.
 */
#include "engine/session/kept_copies.hpp"

#include <ctime>
#include <utility>

#include "engine/core/async/blocking.hpp"
#include "engine/session/closing.hpp"
#include "engine/session/leftovers.hpp"
#include "engine/session/keeping.hpp"

namespace tarnik::session {

namespace {

// What the blocking look at the work area gives back through the pool.
struct Newest {
  // Two layers: an error means the work area could not be listed, an empty optional that it holds
  // no kept copy. A failure of the pool itself shows one level further out, in run_blocking's
  // result.
  Expected<std::optional<kept::KeptCopyListing>, core::IoError> listing;
};

}  // namespace

std::string rfc3339_seconds(std::chrono::system_clock::time_point time) {
  // floor rounds towards the past even before 1970: -0.5 s becomes -1, where a plain cast would
  // give 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t whole = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm parts{};
  gmtime_r(&whole, &parts);
  // A four-digit year needs 20 characters plus the terminator. strftime returns 0 when the text
  // does not fit, which would give an empty string.
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

Expected<std::optional<kept::KeptCopyListing>, core::IoError> open_kept_blocking(const std::filesystem::path& work_area,
                                                                                std::mutex& work_lock) {
  std::lock_guard hold(work_lock);
  return kept::newest_kept_copy(work_area);
}

std::optional<kept::KeptCopyListing> read_kept_status(const std::filesystem::path& work_area, std::mutex& work_lock) {
  auto newest = open_kept_blocking(work_area, work_lock);
  if (!newest) return std::nullopt;
  return std::move(*newest);
}

KeptRemoval remove_kept_copies_blocking(const std::filesystem::path& work_area, std::mutex& work_lock) {
  // Held over both the listing and the removals, so no other holder of this mutex can change the
  // work area between them.
  std::lock_guard hold(work_lock);
  auto listed = kept::list_kept_copies(work_area);
  if (!listed) return KeptRemoval::Failed;
  bool left = false;
  for (const auto& copy : *listed) {
    auto removed = kept::remove_kept_copy_folder(copy.folder);
    if (!removed) return KeptRemoval::Failed;  // its lock stays: it is still a kept copy
    // True from a removal means files stayed behind, and one such folder decides the answer:
    // false, true, false ends as FilesLeft.
    left = left || *removed;
  }
  return left ? KeptRemoval::FilesLeft : KeptRemoval::AllGone;
}

TARNIK_ASIO_FRAMES_BEGIN
Task<KeptRemoval> remove_kept_copies(std::shared_ptr<SessionShared> shared) {
  // The job owns its copy of the path and a share of the mutex, so it does not depend on the
  // session state staying alive.
  auto job = [work_area = shared->work_area, work_lock = shared->work_lock] {
    return remove_kept_copies_blocking(work_area, *work_lock);
  };
  auto removal = co_await core::async::run_blocking(std::move(job));
  co_return removal ? *removal : KeptRemoval::Failed;
}

Task<Expected<bool, SessionError>> open_kept(std::shared_ptr<SessionShared> shared, std::string password,
                                             UnlockKeptFn unlock) {
  core::SecureString typed = core::take_secret(password);
  {
    // An early refusal before any disk work. It claims nothing, so the same question is asked
    // again below once the listing is back.
    auto slot = shared->reading.lock();
    auto* opened = slot->state.get<CopyState::Opened>();
    // An Opened copy with an empty read part is in the middle of being kept, so it does not count
    // as open here.
    const bool kept_open = opened && opened->copy.kept && opened->copy.read;
    if (!slot->state.is<CopyState::Idle>() && !kept_open) co_return unexpected(SessionError::busy());
  }

  auto look = [work_area = shared->work_area, work_lock = shared->work_lock] {
    return Newest{open_kept_blocking(work_area, *work_lock)};
  };
  auto newest = co_await core::async::run_blocking(std::move(look));
  if (!newest) co_return unexpected(SessionError::other(kOpeningKeptFailed));
  if (!newest->listing) co_return unexpected(SessionError::other(kKeptNotOpened));
  if (!*newest->listing) co_return unexpected(SessionError::other(kNoKeptCopy));
  const kept::KeptCopyListing listing = std::move(**newest->listing);
  // Any lock state but Valid ends here, before the password is tried, so a damaged lock gets the
  // same answer as a newer one.
  if (!listing.lock.is<kept::LockState::Valid>()) co_return unexpected(SessionError::other(kKeptTooNew));

  // Idle becomes OpeningKept under a new reading id; the kept copy already open answers at once.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t id = 0;
  std::optional<core::async::TaskHandle<void>> old_task;
  {
    auto slot = shared->reading.lock();
    auto* opened = slot->state.get<CopyState::Opened>();
    if (slot->state.is<CopyState::Idle>()) {
      // The new id marks this opening as the slot's owner; a result that comes back under an older
      // id is not installed.
      id = ++slot->reading_id;
      // Only moved out here; the handle is destroyed after the block, when the slot's lock is
      // free.
      old_task = std::exchange(slot->task, std::nullopt);
      slot->last_progress.reset();
      slot->state = CopyState{CopyState::OpeningKept{cancel}};
    } else if (opened && opened->copy.kept && opened->copy.read && opened->copy.read->index.run_folder == listing.folder) {
      // The password is not checked on this path: the newest kept copy is already open.
      co_return true;
    } else {
      co_return unexpected(SessionError::busy());
    }
  }
  old_task.reset();

  auto reset = [&] {
    auto slot = shared->reading.lock();
    // Touches the slot only while it still belongs to this opening. If this one has id 5 and a
    // later one has made it 6, the later state stays.
    if (slot->reading_id == id && slot->state.is<CopyState::OpeningKept>()) slot->state = CopyState{};
  };
  // The cancel flag is shared with the slot's OpeningKept state, so setting it there reaches the
  // running unlock. The lambda is mutable because it moves the password out of its capture.
  auto work = [unlock = std::move(unlock), folder = listing.folder, typed = std::move(typed), cancel]() mutable {
    return unlock(folder, std::move(typed), *cancel);
  };
  auto done = co_await core::async::run_blocking(std::move(work));
  if (!done) {
    reset();
    co_return unexpected(SessionError::other(kOpeningKeptFailed));
  }
  if (!*done) {
    reset();
    // Checked before the general failure, so a wrong password is answered with false even if a
    // stop came meanwhile.
    if (done->error().kind() == backup::BackupError::Kind::LockWrongPassword) co_return false;
    co_return unexpected(SessionError::other(kKeptNotOpened));
  }

  backup::UnlockedCopy unlocked = std::move(**done);
  ReadingFacts facts = facts_of(unlocked.record);
  std::optional<core::SecureBytes> backup_key;
  if (unlocked.backup.apple_key) backup_key.emplace(std::span<const std::uint8_t>(unlocked.backup.apple_key->bytes()));
  OpenedCopy copy;
  copy.facts = facts;
  copy.store = std::make_shared<LockedStore>(std::move(unlocked.backup.store));
  copy.read.emplace(ReadCopy{facts, std::move(unlocked.index), std::move(unlocked.copy_key), std::move(backup_key)});
  copy.backup_date = unlocked.backup.backup_date;
  copy.address_book_used = unlocked.backup.address_book_used;
  copy.kept = true;
  copy.from_kept = true;
  bool installed = false;
  {
    auto slot = shared->reading.lock();
    // All three must hold under one lock: a stop or a newer reading during the unlock means the
    // finished copy must not appear in the slot.
    if (slot->reading_id == id && !cancel->load() && slot->state.is<CopyState::OpeningKept>()) {
      slot->state = CopyState{CopyState::Opened{std::move(copy)}};
      installed = true;
    }
  }
  if (!installed) co_return unexpected(SessionError::other(kKeptNotOpened));  // the copy is dropped; its folder stays
  {
    // Stored only after the copy is installed, so a cancelled opening leaves the remembered key as
    // it was.
    auto key = shared->kept_key.lock();
    *key = KeptKey{listing.folder, facts.udid, facts.trust_host_id, std::move(unlocked.lock_key)};
  }
  co_return true;
}

Task<Expected<bool, SessionError>> remove_kept(std::shared_ptr<SessionShared> shared) {
  CopyState taken;
  std::optional<core::async::TaskHandle<void>> old_task;
  {
    auto slot = shared->reading.lock();
    if (slot->state.is<CopyState::OpeningKept>()) co_return unexpected(SessionError::busy());
    if (auto* opened = slot->state.get<CopyState::Opened>()) {
      // The read part is absent while a keep is using it, so removal waits its turn instead of
      // deleting folders under that work.
      if (!opened->copy.read) co_return unexpected(SessionError::busy());  // a keep of it runs
      if (opened->copy.kept) {
        // Raising the id disowns work begun for the closed copy. A copy that is open but not kept
        // skips this block and stays open.
        ++slot->reading_id;
        old_task = std::exchange(slot->task, std::nullopt);
        taken = std::exchange(slot->state, CopyState{});
      }
    }
  }
  { CopyState dropped = std::move(taken); }  // the store closes; the folder, which holds a lock, is removed below
  old_task.reset();
  // Comes before the removal, so the key is forgotten even when the removal then fails.
  forget_kept_key(*shared);
  switch (co_await remove_kept_copies(shared)) {
    case KeptRemoval::AllGone: co_return true;
    // Leftover files are still a success: false says that the copies are gone but some files are
    // not.
    case KeptRemoval::FilesLeft: co_return false;
    case KeptRemoval::Failed: break;
  }
  co_return unexpected(SessionError::other(kKeptNotRemoved));
}

Task<Expected<KeptCopy, SessionError>> kept_copy_status(std::shared_ptr<SessionShared> shared) {
  auto look = [work_area = shared->work_area, work_lock = shared->work_lock] {
    return Newest{read_kept_status(work_area, *work_lock)};
  };
  auto looked = co_await core::async::run_blocking(std::move(look));
  std::optional<kept::KeptCopyListing> newest;
  // A failed look is reported like an empty work area, which lets the status always answer.
  if (looked && looked->listing) newest = std::move(*looked->listing);

  KeptCopy report;
  if (newest) {
    report.kept = true;
    report.readable = newest->lock.is<kept::LockState::Valid>();
    if (newest->lock_modified) report.kept_on = rfc3339_seconds(*newest->lock_modified);
  }
  {
    auto key = shared->kept_key.lock();
    // The folder must match too: a key remembered for another run folder does not make the newest
    // copy unlocked.
    report.unlocked = newest && *key && (*key)->run_folder == newest->folder;
  }
  // Copied out of the slot so that the phone is compared after the slot's lock is released.
  std::string udid;
  {
    auto slot = shared->reading.lock();
    if (auto* opened = slot->state.get<CopyState::Opened>()) {
      report.open = true;
      report.open_kept = opened->copy.kept;
      report.open_earlier = opened->copy.from_kept;
      report.reading_seconds = opened->copy.facts.reading_seconds;
      report.read_at = rfc3339_seconds(opened->copy.facts.read_at);
      if (opened->copy.backup_date)
        report.read_started = rfc3339_seconds(opened->copy.backup_date->seconds);
      udid = opened->copy.facts.udid;
    }
  }
  if (report.open) {
    // Stays unset without a connected phone's facts, so an unknown phone is not reported as
    // "other".
    if (auto connected = connected_facts(*shared)) report.iphone = connected->udid == udid ? "same" : "other";
  }
  co_return report;
}

TARNIK_ASIO_FRAMES_END

}  // namespace tarnik::session
