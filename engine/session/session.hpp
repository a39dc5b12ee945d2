// The Session: the engine object behind every asynchronous command of the window. It owns the
// engine runtime (two workers and their blocking pool) and the shared state every engine task holds
// a counted reference to. Each command runs one step through run_step: the step runs as a task on
// the engine runtime and the command waits for it on its own runtime.
//
// Locks. The fields of SessionShared below a Guarded<> are reached only through lock(), held for
// short reads and writes and never across a co_await. The reading lock is taken before a stop
// signal's lock and before the kept-key lock, never after them; the making lock before the placing
// records' lock (placings), never after it. work_lock is held by blocking tasks
// for the whole of their work on the work area, never by a step's own task. A step that throws
// fails only its own call ("a step of the session failed"); whatever lock it held is released as
// the exception unwinds, and the state it left stays as it was.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/core/async/runtime.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/guarded.hpp"
#include "engine/core/platform/files.hpp"
#include "engine/core/platform/paths.hpp"
#include "engine/core/secure.hpp"
#include "engine/device/watch/device_facts.hpp"
#include "engine/device/watch/engine_config.hpp"
#include "engine/device/reading/env_hooks.hpp"
#include "engine/device/reading/stop_signal.hpp"
#include "engine/device/watch/watch_state.hpp"
#include "engine/kept/kept_index.hpp"
#include "engine/kept/keys.hpp"
#include "engine/kept/lock.hpp"
#include "engine/messages/conversations.hpp"
#include "engine/messages/store.hpp"
#include "engine/session/gate.hpp"
#include "engine/session/read_progress.hpp"
#include "engine/session/session_error.hpp"

namespace tarnik::session {

using core::async::Task;
using device::EngineConfig;
using core::Guarded;

// The facts of the reading that made a copy; what a kept copy's record stores.
struct ReadingFacts {
  device::PhoneFacts facts;
  std::string udid;
  std::optional<std::string> trust_host_id;  // of the trust this application made, when it did
  std::uint64_t reading_seconds = 0;
  std::chrono::sys_time<std::chrono::milliseconds> read_at{};
  bool contacts = false;
};

// A finished reading: the run folder's read index (which names the folder), the key that seals it,
// and the backup's own key once an encrypted backup has been opened. Dropping it zeroes both keys
// and leaves the folder on disk.
struct ReadCopy {
  ReadingFacts facts;
  kept::KeptIndex index;
  kept::CopyKey copy_key;
  std::optional<core::SecureBytes> backup_key;  // 32 bytes
};

// The messages store of an opened copy, behind the lock that listing and export hold while they use
// it. It is closed when the last reference goes.
struct LockedStore {
  explicit LockedStore(messages::Store store) : store(std::move(store)) {}
  std::mutex mutex;
  messages::Store store;
};

// An opened copy whose conversations can be listed and exported.
struct OpenedCopy {
  std::shared_ptr<LockedStore> store;
  std::optional<ReadCopy> read;  // none when there is nothing of a reading to dispose of
  std::shared_ptr<const std::vector<messages::ConversationRow>> rows;  // cached once listed
  bool kept = false;  // the copy's folder is kept under a password
  std::optional<messages::UtcTime> backup_date;  // the backup's own date, when it has one
  bool address_book_used = false;                // the address book was opened into the store
  ReadingFacts facts;                            // of the reading that made the copy
  bool from_kept = false;                         // opened from the kept copy, not read in this run
};

// What the Session holds now.
struct CopyState {
  struct Idle {};
  struct Reading {
    std::shared_ptr<device::StopSignal> stop;
  };
  struct CheckingPassword {
    std::shared_ptr<std::atomic<bool>> cancel;
  };
  struct OpeningKept {
    std::shared_ptr<std::atomic<bool>> cancel;
  };
  struct Read {
    ReadCopy copy;
  };
  struct Opened {
    OpenedCopy copy;
  };
  std::variant<Idle, Reading, CheckingPassword, OpeningKept, Read, Opened> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&value);
  }
};

// The one reading or copy of the Session. reading_id moves on at every new reading, every close of
// the slot, every opening of a kept copy and every removal of an opened kept copy; work done for a
// reading carries its id and is dropped once the id is no longer current.
struct ReadingSlot {
  CopyState state;
  std::optional<ReadProgress> last_progress;  // the last `reading` message of the current reading
  std::uint64_t reading_id = 0;
  std::optional<core::async::TaskHandle<void>> task;
  std::optional<ProgressSink> channel;
};

// One finished export: its three files, the safe base name of its title, and the identities the
// three files had as they were placed (a file under one of the names that is another now is not
// ours to count or remove).
struct MadeExport {
  std::filesystem::path text;
  std::filesystem::path pdf;
  std::filesystem::path manifest;
  std::string base_name;
  std::array<core::platform::FileIdentity, 3> identities{};
  std::array<std::string, 3> sha256s{};  // of the three files' bytes, lowercase hexadecimal
};

// The exports under way: how many, and the stop switch they share. Stopping them turns the switch
// on and leaves it to them; an export that starts later takes a new one.
struct RunningExports {
  std::uint64_t count = 0;
  std::shared_ptr<std::atomic<bool>> stop;
};

// The placing records of this process (placing_records.hpp): the names being written now, and every
// name it has drawn, kept after its writer ends.
struct PlacingNames {
  std::set<std::string> live;
  std::set<std::string> written;
};

// What this run knows of the kept copy's password. Its key is zeroed when it is dropped.
struct KeptKey {
  std::filesystem::path run_folder;
  std::string udid;
  std::optional<std::string> trust_host_id;
  kept::LockKey lock_key;
};

// The state every step and engine task works on. The device watch's part (config, watch, wake,
// closing) is the base; see the top of this file for the locks.
struct SessionShared : device::WatchShared {
  SessionShared(EngineConfig config, core::async::Executor runtime);

  const std::filesystem::path work_area;          // config.work_dir
  const std::shared_ptr<std::mutex> work_lock;    // the work-area lock
  const core::async::Executor runtime;            // the engine runtime, where the watch task is started
  Guarded<ReadingSlot> reading;
  Guarded<std::vector<MadeExport>> exports;
  Guarded<std::optional<std::filesystem::path>> installer;
  Guarded<RunningExports> making;                 // exports under way
  // The copies of made files under way (save_files), and their stop: set once, when the program
  // ends, under the copies' lock, so that no copy begins after it (copies.hpp).
  Guarded<std::uint64_t> copying;
  std::atomic<bool> copies_stop{false};
  Gate gate;                                      // held by a keep
  Guarded<std::optional<KeptKey>> kept_key;
  std::atomic<bool> exports_made{false};
  std::atomic<bool> leftovers_swept{false};
  // The first sweep has finished its records and the making-files marker: from then on what an
  // earlier run left has been told, and the exit sweep may finish it.
  std::atomic<bool> first_sweep_done{false};
  // The making-files marker stood as the Session was made: an earlier run left it.
  std::atomic<bool> marker_at_start{false};
  // The free space of a folder, for the check before a reading and the reading's keep delegate.
  device::FreeSpaceHook free_space = device::free_space;
  // The file system that a reading makes its folders through (with the keep delegate's removals
  // and renames), and that exports, saved copies and their placing records are written through,
  // with the work area and the Downloads folder when they are made, the making-files marker, and
  // the removals of clean-up and the sweeps: the system's, unless a test gives another to make
  // calls fail or to see their order.
  core::platform::FileSystem* files = &core::platform::system_file_system();
  // The names of the placing records this process is writing now and has written; its lock is also
  // held while a record's file changes, while the records are swept, and while the Downloads
  // folder's partial files are told from the records' temporary files and removed.
  Guarded<PlacingNames> placings;
};

// What the window asks of the shared state, each under its own lock.
// Closing now would lose something: a reading under way, a password being checked, a read copy
// waiting for its password, or an opened copy that is not kept.
bool closing_would_lose_work(SessionShared& shared);
// The files of the last export made, or none before the first.
std::optional<MadeExport> last_export(SessionShared& shared);

class Session {
 public:
  // Builds the engine runtime, the shared state, and starts the device watch task.
  explicit Session(EngineConfig config);
  // Ends the Session.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::shared_ptr<SessionShared>& shared() const { return shared_; }
  bool ended() const { return ended_.load(); }
  // Stops the exports under way and gives them up to 2 s to end, tells the watch task to end, gives
  // it up to 2 s to unwind, and stops the runtime, joining its threads; every later step is refused
  // with "the session has ended". The stopped runtime goes with the Session, so that a task of
  // another runtime still waiting on a step (it holds a strand of this runtime) can be dropped
  // before it. Not to be called from an engine thread.
  void end();

  template <class F>
  friend auto run_step(const Session& session, F step);

 private:
  core::async::EngineRuntime runtime_;
  std::atomic<bool> ended_{false};
  std::shared_ptr<SessionShared> shared_;
  // The watch task started with the Session, kept only so that end() can see it unwind before the
  // runtime goes: a task left waiting when the runtime stops would keep the shared state forever.
  std::optional<core::async::TaskHandle<void>> watch_task_;
};

// A step: a callable that takes its own reference to the shared state and gives a task of
// Expected<T, SessionError>.
template <class F>
using StepResultOf = typename std::invoke_result_t<F&, std::shared_ptr<SessionShared>>::value_type;

namespace detail {

template <class R>
struct StepValue;
template <class T>
struct StepValue<Expected<T, SessionError>> {
  using type = T;
};

// The step's task owns the step, so a step that captures keeps its captures while it runs.
template <class F>
Task<StepResultOf<F>> own_step(F step, std::shared_ptr<SessionShared> shared) {
  co_return co_await step(std::move(shared));
}

template <class T>
Task<Expected<T, SessionError>> await_step(core::async::TaskHandle<Expected<T, SessionError>> handle) {
  auto outcome = co_await handle.join();
  if (!outcome) co_return unexpected(SessionError::step_failed());  // it threw or was aborted
  co_return std::move(*outcome);
}

template <class T>
Task<Expected<T, SessionError>> answer_now(SessionError error) {
  co_return unexpected(std::move(error));
}

}  // namespace detail

// Runs `step` as a task on the Session's runtime and waits for it from the caller's own executor.
// Answers the step's value or its SessionError; SessionEnded when the Session has no runtime (the
// step is not started), StepFailed when the step ended without a result (it threw, or its task was
// dropped).
template <class F>
auto run_step(const Session& session, F step) {
  using T = typename detail::StepValue<StepResultOf<F>>::type;
  if (session.ended_.load()) return detail::answer_now<T>(SessionError::session_ended());
  auto handle = core::async::spawn(session.shared_->runtime, detail::own_step(std::move(step), session.shared_));
  return detail::await_step<T>(std::move(handle));
}

}  // namespace tarnik::session
