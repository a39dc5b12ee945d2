/*
 * Keeps an opened copy under a lock made from a password, and takes that lock off again. A keep
 * enters the session's gate, gets a lock key, moves the copy out of the reading slot, writes on
 * the blocking pool and puts the copy back with its new kept flag. The slot is not locked across
 * these waits, so a keep remembers its reading id and checks it again before it changes the slot.
 * Disk work on the lock, in both directions, runs under the shared work lock.
 */
#include "engine/session/keeping.hpp"

#include <utility>

#include "engine/core/async/blocking.hpp"
#include "engine/core/utf8.hpp"
#include "engine/kept/work_area.hpp"
#include "engine/session/closing.hpp"
#include "engine/session/leftovers.hpp"

namespace tarnik::session {

namespace {

// Counts code points, not bytes, so that the minimum password length means the same in every
// script: "żółw" takes 7 bytes but counts as 4.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (auto it = core::code_points(text).begin(); it != std::default_sentinel; ++it) ++count;
  return count;
}

// The host id a copy without one takes over: the kept key's, when it names the same phone and the
// phone's pair record (connected now, else last connected) is still that very trust.
std::optional<std::string> inherited_trust(SessionShared& shared, const std::string& udid) {
  std::optional<std::string> candidate;
  {
    // The id is copied out so that this lock is released before the watch is locked; the two are
    // not held together here.
    auto key = shared.kept_key.lock();
    if (*key && (*key)->udid == udid && (*key)->trust_host_id) candidate = *(*key)->trust_host_id;
  }
  std::optional<std::string> current;
  {
    auto watch = shared.watch.lock();
    // The connected phone's facts win, and the last known ones count only when no phone is
    // connected. With another phone connected, its udid does not match and no trust is inherited,
    // even if the last facts would have matched.
    const device::DeviceFacts* facts = watch->facts ? &*watch->facts : watch->last_facts ? &*watch->last_facts : nullptr;
    if (facts && facts->udid == udid) current = facts->pairing.host_id;
  }
  if (candidate && current && *candidate == *current) return candidate;
  return std::nullopt;
}

// Any value other than the two known constants becomes nullopt, so an unknown state is recorded as
// absent and not as "no password".
std::optional<bool> backup_password_of(std::uint8_t has_backup_password) {
  if (has_backup_password == device::kNoBackupPassword) return false;
  if (has_backup_password == device::kBackupPassword) return true;
  return std::nullopt;
}

// What the blocking derivation gives back through the pool.
struct Derived {
  // The pool's result has its own error state. Keeping the key's error inside this struct lets the
  // caller tell a job that failed to run from a derivation that failed.
  Expected<kept::LockKey, core::IoError> key;
};

}  // namespace

// The values are matched by position, so their order must follow the members of Argon2Settings.
kept::Argon2Settings lock_settings(const EngineConfig& config) {
  return {config.lock_memory_kib, config.lock_passes, config.lock_lanes};
}

// Draws a new salt for each call, so the same password typed twice gives two different keys;
// reusing a key means copying the remembered one. The password is cleared on both ways out.
Expected<kept::LockKey, core::IoError> derive_lock_key(core::SecureString password, const kept::Argon2Settings& settings) {
  auto salt = kept::random_salt();
  if (!salt) {
    password.clear();
    return unexpected(salt.error());
  }
  auto key = kept::stretch_password(password.bytes(), *salt, settings);
  password.clear();
  return key;
}

// Counterpart of facts_of: a field added to one needs its line in the other, or it is lost between
// keeping a copy and reading it back.
kept::KeptRecord record_of(const ReadingFacts& facts) {
  kept::KeptRecord record;
  record.read_at = facts.read_at;
  record.reading_seconds = facts.reading_seconds;
  record.udid = facts.udid;
  record.contacts = facts.contacts;
  record.trust_host_id = facts.trust_host_id;
  const device::PhoneFacts& phone = facts.facts;
  record.facts = kept::RecordFacts{.product_type = phone.product_type,
                                   .model_name = phone.model_name,
                                   .ios_version = phone.product_version,
                                   .time_zone = phone.time_zone,
                                   .locale = phone.locale,
                                   .used_bytes = phone.used_bytes,
                                   .capacity_bytes = phone.capacity_bytes,
                                   .has_backup_password = backup_password_of(phone.has_backup_password)};
  return record;
}

ReadingFacts facts_of(const kept::KeptRecord& record) {
  ReadingFacts facts;
  facts.read_at = record.read_at;
  facts.reading_seconds = record.reading_seconds;
  facts.udid = record.udid;
  facts.contacts = record.contacts;
  facts.trust_host_id = record.trust_host_id;
  device::PhoneFacts& phone = facts.facts;
  phone.product_type = record.facts.product_type;
  phone.model_name = record.facts.model_name;
  phone.product_version = record.facts.ios_version;
  phone.time_zone = record.facts.time_zone;
  phone.locale = record.facts.locale;
  phone.used_bytes = record.facts.used_bytes;
  phone.capacity_bytes = record.facts.capacity_bytes;
  // An absent value leaves the default of PhoneFacts in place; false and true go back to the
  // constants that backup_password_of read them from.
  if (record.facts.has_backup_password)
    phone.has_backup_password = *record.facts.has_backup_password ? device::kBackupPassword : device::kNoBackupPassword;
  return facts;
}

// Blocks, so it belongs on the pool. Both outcomes hand back the copy key and the backup key,
// because the caller gave up its own and needs them to rebuild the copy.
KeptWrite write_kept_copy(KeptWriteInput input) {
  std::lock_guard hold(*input.work_lock);
  kept::KeptIndex index = std::move(input.index);
  // Copied now because the index is moved away before the folder is read again on failure.
  const std::filesystem::path folder = index.run_folder;
  auto kept = kept::keep_copy(kept::KeepInput{.work_folder = input.work_area,
                                              .index = &index,
                                              .copy_key = &input.copy_key,
                                              .lock_key = &input.lock_key,
                                              .record = input.record.span(),
                                              .after_step = std::move(input.after_step)});
  // The keep reads the record through a span, so it can be cleared only after that call, and is
  // cleared whether the keep succeeded or not.
  input.record.clear();
  if (kept)
    return KeptWrite{KeptWrite::Kept{std::move(index), std::move(input.lock_key)}, std::move(input.copy_key),
                     std::move(input.backup_key)};
  // The copy as the disk holds it now: as it was before the keep, or under its new names without a
  // lock when only the lock's last rename failed, or nothing that reads.
  KeptWrite::NotKept not_kept{kept.error(), std::nullopt};
  { kept::KeptIndex stale = std::move(index); }
  // The old index is already destroyed here. If this read fails, the outcome carries no index,
  // which tells keep_open_copy that the copy can't be reopened.
  if (auto fresh = kept::read_kept_index(folder, input.copy_key)) not_kept.index = std::move(*fresh);
  return KeptWrite{std::move(not_kept), std::move(input.copy_key), std::move(input.backup_key)};
}

// Gives a copy back to the slot it was taken from. It fits only if the same reading is still
// opened and its place is still empty.
Task<void> settle_kept_state(std::shared_ptr<SessionShared> shared, std::uint64_t id, ReadCopy copy, bool kept) {
  {
    auto slot = shared->reading.lock();
    auto* opened = slot->state.get<CopyState::Opened>();
    if (slot->reading_id == id && opened && !opened->copy.read) {
      // The facts must be copied before the next line moves the whole copy away.
      opened->copy.facts = copy.facts;
      opened->copy.read.emplace(std::move(copy));
      opened->copy.kept = kept;
      co_return;
    }
  }
  // The copy was closed or replaced meanwhile. A kept folder stays; one that is not kept goes, unless
  // a lock is found there after all.
  if (kept) {
    // Only the objects in memory end here; the folder on disk is left alone.
    ReadCopy dropped = std::move(copy);
    co_return;
  }
  co_await discard_read_copy(std::move(copy));
}

// Takes the same mutex as write_kept_copy, so a lock is not removed while a keep is writing. The
// pointer is held by value, which keeps the mutex alive for the whole job.
Expected<void, core::IoError> remove_lock_blocking(std::shared_ptr<std::mutex> work_lock,
                                                   const std::filesystem::path& folder) {
  std::lock_guard hold(*work_lock);
  return kept::remove_lock(folder);
}

TARNIK_ASIO_FRAMES_BEGIN
Task<Expected<void, SessionError>> keep_open_copy(std::shared_ptr<SessionShared> shared, std::string password,
                                                  bool same_password, WriteKeptFn write) {
  core::SecureString typed = core::take_secret(password);
  // The length matters only for a new password; with same_password the typed text is not used at
  // all.
  if (!same_password && character_count(typed.view()) < kMinPasswordCharacters)
    co_return unexpected(SessionError::other(kPasswordTooShort));
  // A second keep is turned away at once instead of waiting. The hold below then leaves the gate
  // at each co_return, and keeps it across the waits between.
  if (!shared->gate.try_enter()) co_return unexpected(SessionError::not_ready());
  GateHold gate(shared->gate);

  std::uint64_t id = 0;
  {
    auto slot = shared->reading.lock();
    auto* opened = slot->state.get<CopyState::Opened>();
    if (!opened) co_return unexpected(SessionError::not_ready());
    if (opened->copy.kept) co_return unexpected(SessionError::other(kAlreadyKept));
    if (!opened->copy.read) co_return unexpected(SessionError::not_ready());
    id = slot->reading_id;
  }

  // The lock key: the one remembered in this run, or stretched from the new password.
  std::optional<kept::LockKey> lock_key;
  // The remembered key is copied, not moved, so it stays available for later keeps.
  if (same_password) {
    typed.clear();
    auto remembered = shared->kept_key.lock();
    if (!*remembered) co_return unexpected(SessionError::other(kPasswordNotKnown));
    lock_key.emplace((*remembered)->lock_key.copy());
  } else {
    // Argon2 is slow by design, so the stretching runs on the pool.
    auto derive = [typed = std::move(typed), settings = lock_settings(shared->config)]() mutable {
      return Derived{derive_lock_key(std::move(typed), settings)};
    };
    auto derived = co_await core::async::run_blocking(std::move(derive));
    if (!derived) co_return unexpected(SessionError::other(kKeepingFailed));
    if (!derived->key) co_return unexpected(SessionError::other(kNotKept));
    lock_key.emplace(std::move(*derived->key));
  }

  // The copy leaves the opened copy for as long as the keep runs, if it is still the one we saw.
  std::optional<ReadCopy> copy;
  {
    auto slot = shared->reading.lock();
    auto* opened = slot->state.get<CopyState::Opened>();
    // Checked again because the slot was unlocked during the derivation: the copy may have been
    // closed or replaced.
    if (slot->reading_id == id && opened && !opened->copy.kept && opened->copy.read) {
      copy.emplace(std::move(*opened->copy.read));
      // Moving from an optional does not empty it. The reset makes the slot show that the copy is
      // away, and unkeep_open_copy then answers not ready.
      opened->copy.read.reset();
    }
  }
  if (!copy) co_return unexpected(SessionError::not_ready());

  // A copy of its own, since it is still needed after the read copy is reset below.
  ReadingFacts facts = copy->facts;
  if (!facts.trust_host_id) facts.trust_host_id = inherited_trust(*shared, facts.udid);
  // This span looks into the copy's backup key, so the record must be written before that key is
  // moved into the input.
  std::optional<std::span<const std::uint8_t>> apple_key;
  if (copy->backup_key) apple_key = copy->backup_key->span();
  auto record = kept::write_kept_record(record_of(facts), apple_key);
  // Nothing has been moved out of the copy yet, so it can go back whole, still not kept.
  if (!record) {
    co_await settle_kept_state(shared, id, std::move(*copy), false);
    co_return unexpected(SessionError::other(kNotKept));
  }

  KeptWriteInput input{.work_area = shared->work_area,
                       .work_lock = shared->work_lock,
                       .index = std::move(copy->index),
                       .copy_key = std::move(copy->copy_key),
                       .backup_key = std::move(copy->backup_key),
                       .record = std::move(*record),
                       .lock_key = std::move(*lock_key),
                       .after_step = {}};
  copy.reset();
  auto job = [write = std::move(write), input = std::move(input)]() mutable { return write(std::move(input)); };
  auto written = co_await core::async::run_blocking(std::move(job));
  if (!written) co_return unexpected(SessionError::other(kKeepingFailed));

  if (auto* done = std::get_if<KeptWrite::Kept>(&written->outcome)) {
    {
      auto slot = shared->reading.lock();
      if (slot->reading_id == id) {
        // Locked while the reading slot is held, so the id can't change between the check and the
        // store. Code that needs both locks must take them in this order. The run folder is read
        // here before the index is moved out below.
        auto key = shared->kept_key.lock();
        *key = KeptKey{done->index.run_folder, facts.udid, facts.trust_host_id, std::move(done->lock_key)};
      }
    }
    ReadCopy back{facts, std::move(done->index), std::move(written->copy_key), std::move(written->backup_key)};
    co_await settle_kept_state(shared, id, std::move(back), true);
    co_return Expected<void, SessionError>();
  }

  auto& failed = std::get<KeptWrite::NotKept>(written->outcome);
  // The folder still reads, so the copy returns to the slot with the fresh index, opened but not
  // kept.
  if (failed.index) {
    ReadCopy back{facts, std::move(*failed.index), std::move(written->copy_key), std::move(written->backup_key)};
    co_await settle_kept_state(shared, id, std::move(back), false);
    co_return unexpected(SessionError::other(kNotKept));
  }
  // Nothing on disk reads any more: the copy is closed and its folder swept.
  CopyState taken;
  {
    auto slot = shared->reading.lock();
    if (slot->reading_id == id) {
      // With the id raised, say from 7 to 8, work that still remembers 7 no longer matches this
      // slot.
      ++slot->reading_id;
      taken = std::exchange(slot->state, CopyState{});
    }
  }
  { CopyState dropped = std::move(taken); }
  // The old state is dropped first, outside the slot's lock, so it no longer holds the folder's
  // index when the sweep runs.
  co_await sweep_unkept(shared);
  co_return unexpected(SessionError::other(kNotKeptNorReopened));
}

// Leaves the copy in its slot and works from the folder's path alone, so the slot is not locked
// during the disk work.
Task<Expected<void, SessionError>> unkeep_open_copy(std::shared_ptr<SessionShared> shared) {
  std::filesystem::path folder;
  {
    auto slot = shared->reading.lock();
    auto* opened = slot->state.get<CopyState::Opened>();
    if (!opened || !opened->copy.kept || !opened->copy.read) co_return unexpected(SessionError::not_ready());
    folder = opened->copy.read->index.run_folder;
  }
  struct Removed {
    Expected<void, core::IoError> result;
  };
  auto job = [work_lock = shared->work_lock, folder] { return Removed{remove_lock_blocking(work_lock, folder)}; };
  auto removed = co_await core::async::run_blocking(std::move(job));
  if (!removed) co_return unexpected(SessionError::other(kKeepingFailed));
  if (!removed->result) co_return unexpected(SessionError::other(kLockNotRemoved));
  {
    auto slot = shared->reading.lock();
    auto* opened = slot->state.get<CopyState::Opened>();
    // Compared by folder, since the slot may show another copy by now, whose kept flag must not
    // change.
    if (opened && opened->copy.read && opened->copy.read->index.run_folder == folder) opened->copy.kept = false;
  }
  // Runs even if the slot has moved on, because the lock is gone from the disk either way.
  forget_kept_key(*shared);
  co_return Expected<void, SessionError>();
}

TARNIK_ASIO_FRAMES_END

}  // namespace tarnik::session
