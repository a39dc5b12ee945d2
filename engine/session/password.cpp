// Opening a finished reading's copy, with its backup password when it has one.
#include "engine/core/async/blocking.hpp"
#include "engine/messages/phone.hpp"
#include "engine/session/closing.hpp"
#include "engine/session/password.hpp"
#include "engine/session/reading.hpp"

namespace tarnik::session {

namespace {

// Builds a final message that holds only the Error phase and a code, for example "wrong-password".
ReadProgress error_message(const char* code) {
  ReadProgress message;
  message.phase = ReadPhase::Error;
  message.code = code;
  return message;
}

// The slot is CheckingPassword with `cancel` for reading `id` (or has moved on); opens the copy and
// stores the result while the reading is current and not cancelled.
Task<Expected<bool, SessionError>> open_entered(ReadCopy copy, std::shared_ptr<SessionShared> shared, std::uint64_t id,
                                               CancelFlag cancel, std::optional<core::SecureString> password,
                                               bool report, UnlockFn unlock) {
  const bool given = password.has_value();
  if (given) send_progress(*shared, id, progress_snapshot(*shared, id, ReadPhase::CheckingPassword));
  // Both values are read here because the closure below takes the copy with it.
  const std::uint16_t calling_code = messages::calling_code_for_locale(copy.facts.facts.locale);
  const bool contacts = copy.facts.contacts;
  // Mutable, so that the copy and the password can be moved out when it runs; it can therefore run
  // only once. The cancel flag is shared, not moved, as it is read again after the wait.
  auto work = [unlock = std::move(unlock), copy = std::move(copy), cancel, password = std::move(password),
               calling_code, contacts]() mutable {
    return unlock(std::move(copy), cancel, std::move(password), calling_code, contacts);
  };
  auto done = co_await core::async::run_blocking(std::move(work));
  if (!done) {
    // The copy went with the blocking work; its folder holds no lock and the next sweep takes it.
    // The reading still gets its final message.
    finish_reading(*shared, id, error_message("unknown"));
    co_return unexpected(SessionError::other(kOpeningFailed));
  }
  // The copy comes back on success and on failure alike, so each path below must either store it
  // in the slot or discard it.
  ReadCopy read = std::move(done->copy);
  if (done->result) {
    backup::OpenedBackup opened = std::move(*done->result);
    if (opened.apple_key) read.backup_key.emplace(std::span<const std::uint8_t>(opened.apple_key->bytes()));
    OpenedCopy open;
    // The facts are copied first, as the last step moves the whole read copy into the opened one.
    open.facts = read.facts;
    open.store = std::make_shared<LockedStore>(std::move(opened.store));
    open.backup_date = opened.backup_date;
    open.address_book_used = opened.address_book_used;
    open.read.emplace(std::move(read));
    bool stored = false;
    {
      auto slot = shared->reading.lock();
      // The slot may have changed during the wait. Test and store share one hold of the lock, so
      // nothing can replace the reading between them: work begun for reading 7 that ends when the
      // slot says 8 stores nothing.
      if (slot->reading_id == id && !cancel->load()) {
        slot->state = CopyState{CopyState::Opened{std::move(open)}};
        stored = true;
      }
    }
    if (stored) {
      send_progress(*shared, id, progress_snapshot(*shared, id, ReadPhase::Done));
      co_return true;
    }
    // Reached only when nothing was moved into the slot, so `open` is still whole. The store is
    // let go before the copy it was opened from is discarded.
    open.store.reset();
    co_await discard_read_copy(std::move(*open.read));
    co_return false;
  }

  switch (done->result.error().kind()) {
    case backup::BackupError::Kind::WrongPassword:
    case backup::BackupError::Kind::PasswordNeeded: {
      bool stored = false;
      {
        auto slot = shared->reading.lock();
        if (slot->reading_id == id && !cancel->load()) {
          // Back in Read, the copy can be taken again by retry_password, which accepts no other
          // state.
          slot->state = CopyState{CopyState::Read{std::move(read)}};
          stored = true;
        }
      }
      if (!stored) {
        co_await discard_read_copy(std::move(read));
        co_return false;
      }
      // The code depends on whether a password was passed in, not on which of the two errors came
      // back.
      if (report) send_progress(*shared, id, error_message(given ? "wrong-password" : "password-needed"));
      co_return false;
    }
    case backup::BackupError::Kind::Cancelled:
      co_await discard_read_copy(std::move(read));
      co_return false;
    default:  // NewestMissing, and every failure
      break;
  }
  co_await discard_read_copy(std::move(read));
  finish_reading(*shared, id, error_message("unknown"));
  co_return unexpected(SessionError::other(kCopyNotOpened));
}

}  // namespace

Unlocked unlock_backup_blocking(ReadCopy copy, CancelFlag cancel, std::optional<core::SecureString> password,
                                std::uint16_t calling_code, bool contacts) {
  backup::KeyInput key = backup::NoKey{};
  if (password) key = std::move(*password);
  // Moving from the optional leaves it engaged, so it is emptied here, before the long work
  // starts.
  password.reset();
  auto result = backup::open_backup(copy.index, std::move(key), *cancel, calling_code, contacts);
  return Unlocked{std::move(copy), std::move(result)};
}

Task<Expected<bool, SessionError>> open_read_copy(ReadCopy copy, std::shared_ptr<SessionShared> shared,
                                                 std::uint64_t id, std::optional<core::SecureString> password,
                                                 bool report, UnlockFn unlock) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  bool entered = false;
  {
    auto slot = shared->reading.lock();
    // A reading that was replaced before this point must not overwrite the newer one's state; its
    // copy is discarded instead.
    if (slot->reading_id == id) {
      slot->state = CopyState{CopyState::CheckingPassword{cancel}};
      entered = true;
    }
  }
  if (!entered) {
    co_await discard_read_copy(std::move(copy));
    co_return false;
  }
  co_return co_await open_entered(std::move(copy), std::move(shared), id, std::move(cancel), std::move(password),
                                  report, std::move(unlock));
}

Task<Expected<bool, SessionError>> retry_password(std::shared_ptr<SessionShared> shared, std::string password,
                                                  UnlockFn unlock) {
  core::SecureString typed(password);
  // Wiped before the clear, since clearing sets the size to 0 and would leave nothing to wipe.
  core::wipe(password.data(), password.size());
  password.clear();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<ReadCopy> copy;
  std::uint64_t id = 0;
  {
    // The copy leaves Read for CheckingPassword in one hold of the lock, so that a close at any
    // moment finds something to cancel.
    auto slot = shared->reading.lock();
    auto* read = slot->state.get<CopyState::Read>();
    // Also the answer to a second try while the first is still running, because the first has
    // already taken the slot out of Read.
    if (!read) co_return unexpected(SessionError::not_ready());
    // Moved out before the state is replaced, which destroys what `read` points to.
    copy.emplace(std::move(read->copy));
    slot->state = CopyState{CopyState::CheckingPassword{cancel}};
    id = slot->reading_id;
  }
  // An empty password is still passed as a present one, so it is tried as a key. No message is
  // reported: the caller gets the false itself.
  co_return co_await open_entered(std::move(*copy), std::move(shared), id, std::move(cancel), std::move(typed), false,
                                  std::move(unlock));
}

}  // namespace tarnik::session
