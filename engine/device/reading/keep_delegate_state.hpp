// The keep delegate's own state, seen only by its files: the tally its upload writers share, the
// state of a kept file while it is written, everything behind the delegate's state lock, and the
// parts the delegate holds beside its folders. Users of the delegate include keep_delegate.hpp.
//
// Locks, in the order they may be taken: the state lock; then the tap's lock, a kept file's lock or
// the transfer-start lock; then the tally's failure lock. None is held across a wait. The state lock
// guards KeepState and, in the parts, the marks of the progress report and of the early-stop judge.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/core/async/notification.hpp"
#include "engine/core/io_error.hpp"
#include "engine/core/secure.hpp"
#include "engine/device/reading/early_stop.hpp"
#include "engine/device/reading/keep_delegate.hpp"
#include "engine/device/reading/progress_report.hpp"
#include "engine/device/reading/upload_records.hpp"
#include "engine/device/reading/virtual_folder.hpp"
#include "engine/kept/kept_file.hpp"

namespace tarnik::device {

// Counts shared by the delegate and every upload writer.
struct UploadTally {
  std::filesystem::path run_folder;  // whose free space is watched
  FreeSpaceHook free_space;
  std::uint64_t space_margin = kSpaceMargin;
  std::uint64_t space_check_step = kSpaceCheckStep;
  std::atomic<std::uint64_t> received{0};        // bytes the phone uploaded, kept or not
  std::atomic<std::uint64_t> kept{0};            // bytes written into kept files
  std::atomic<std::uint64_t> since_check{0};     // kept bytes since the last free-space check
  std::atomic<std::uint64_t> files_finished{0};  // file_finished calls
  core::async::Notification failure_signal;      // raised whenever a failure is recorded

  // Stores `failure` when none is stored yet, and raises the signal either way.
  void record_first_failure(KeepFailure failure);
  std::optional<KeepFailure> first_failure() const;

 private:
  mutable std::mutex failure_mutex_;
  std::optional<KeepFailure> first_failure_;
};

// One kept file while it is written, shared by its upload writer and its record.
struct KeptFileState {
  std::mutex mutex;
  std::optional<kept::KeptFileWriter> writer;  // none once finished
  bool collect_head = false;                   // the messages database only
  core::SecureBytes head;                      // its first kDatabaseHeadSize plaintext bytes
  std::uint64_t received = 0;                  // plaintext bytes taken
  bool failed = false;                         // a failed file never takes another byte
};

// The device side shows a system error as "<message> (os error N)"; the kept-file writer gives the
// message alone.
core::IoError device_form(core::IoError error);
// Marks the file failed, records the failure as the reading's first (when it is) and answers it in
// the device's form. Called with the file's lock held.
core::IoError fail_kept_file(KeptFileState& file, UploadTally& tally, core::IoError error);

// Everything behind the delegate's state lock.
struct KeepState {
  explicit KeepState(std::filesystem::path backup_folder) : records(std::move(backup_folder)) {}

  KeepCounters counters;
  VirtualFolder virtual_folder;
  UploadRecords records;
  std::uint64_t sequence = 0;  // files created so far, kept or dropped
};

// What the delegate holds beside its folders and its file calls.
struct KeepDelegateParts {
  KeepDelegateParts(const std::filesystem::path& root, const std::filesystem::path& backup_folder,
                    const kept::CopyKey& copy_key, KeepDelegateOptions options, std::shared_ptr<TapState> tap_state,
                    ProgressSender progress_sender);

  KeepList keep_list;
  kept::CopyKey copy_key;  // the reading's key, copied for the reading's length and wiped after
  CreateFileHook create_file;
  std::shared_ptr<TapState> tap;
  std::shared_ptr<UploadTally> tally;
  ProgressReport progress;
  EarlyStopJudge early_stop;

  std::mutex state_mutex;
  KeepState state;
};

}  // namespace tarnik::device
