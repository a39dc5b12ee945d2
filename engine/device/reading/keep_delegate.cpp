// The keep delegate's construction, the failures it records (in the tally, for a kept file that
// fails), and what it hands back at the end.
#include "engine/device/reading/keep_delegate.hpp"

#include <cerrno>

#include "engine/core/utf8.hpp"
#include "engine/device-link/backup_loop.hpp"
#include "engine/device/reading/keep_delegate_state.hpp"

namespace tarnik::device {

namespace fs = std::filesystem;

KeepFailure classify_write_failure(const core::IoError& error) {
  using Kind = core::IoError::Kind;
  int number = error.error_number();
  // Either sign is enough: an error of some other kind that carries ENOSPC still ends up as
  // DiskFull.
  if (error.kind() == Kind::StorageFull || error.kind() == Kind::QuotaExceeded || number == ENOSPC ||
      number == EDQUOT)
    return {KeepFailure::Kind::DiskFull, error.text()};
  return {KeepFailure::Kind::Other, std::string(core::kind_name(error.kind())) + ": " + error.text()};
}

// The first failure wins: later ones are dropped, yet each call raises the signal. The inner block
// releases the mutex before notifying, so whoever is woken can call first_failure without meeting
// a lock still held here.
void UploadTally::record_first_failure(KeepFailure failure) {
  {
    std::lock_guard lock(failure_mutex_);
    if (!first_failure_) first_failure_ = std::move(failure);
  }
  failure_signal.notify();
}

std::optional<KeepFailure> UploadTally::first_failure() const {
  std::lock_guard lock(failure_mutex_);
  return first_failure_;
}

std::string backup_relative_path(const fs::path& path, const fs::path& backup_folder) {
  auto component = path.begin();
  if (!backup_folder.empty() && is_at_or_below(path, backup_folder))
    for (auto skipped = backup_folder.begin(); skipped != backup_folder.end(); ++skipped) ++component;
  std::string relative;
  for (; component != path.end(); ++component) {
    const std::string& part = component->native();
    // A ".." is dropped, not resolved: "a/../b" becomes "a/b", so the result never climbs out or
    // starts with a slash.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (!relative.empty()) relative += '/';
    relative += core::utf8_lossy(part);
  }
  return relative;
}

// Rebuilds the error from its number alone, leaving behind whatever else it carried; an error
// without a number (0) passes through unchanged.
core::IoError device_form(core::IoError error) {
  if (error.error_number() != 0) return core::IoError::os_error(error.error_number());
  return error;
}

// Converts the error before classifying it, so the recorded failure and the error handed back to
// the caller describe the same thing.
core::IoError fail_kept_file(KeptFileState& file, UploadTally& tally, core::IoError error) {
  file.failed = true;
  error = device_form(std::move(error));
  tally.record_first_failure(classify_write_failure(error));
  return error;
}

// early_stop is given the member keep_list, because the one in the options has been moved from by
// then. Members initialise in declaration order, so keep_list must stay declared ahead of
// early_stop.
KeepDelegateParts::KeepDelegateParts(const fs::path& root, const fs::path& backup_folder,
                                     const kept::CopyKey& copy_key, KeepDelegateOptions options,
                                     std::shared_ptr<TapState> tap_state, ProgressSender progress_sender)
    : keep_list(std::move(options.keep_list)),
      copy_key(copy_key.copy()),
      create_file(options.create_file ? std::move(options.create_file) : CreateFileHook(device::create_file)),
      tap(std::move(tap_state)),
      tally(std::make_shared<UploadTally>()),
      progress(options.report_interval, options.expected_duration, std::move(options.clock),
               std::move(progress_sender)),
      early_stop(keep_list, options.early_stop_allowed),
      state(backup_folder) {
  // The space-check settings go into the tally because writers can outlive these parts and hold
  // only the tally. An empty hook falls back to the real free-space call.
  tally->run_folder = root;
  tally->free_space = options.free_space ? std::move(options.free_space) : FreeSpaceHook(free_space);
  tally->space_margin = options.space_margin;
  tally->space_check_step = options.space_check_step;
}

// The parts are built from the members root_ and backup_folder_, as the parameters are already
// moved from; this relies on parts_ being declared after both.
KeepDelegate::KeepDelegate(fs::path root, fs::path backup_folder, const kept::CopyKey& copy_key,
                           KeepDelegateOptions options, std::shared_ptr<TapState> tap, ProgressSender progress)
    : root_(std::move(root)),
      backup_folder_(std::move(backup_folder)),
      parts_(std::make_unique<KeepDelegateParts>(root_, backup_folder_, copy_key, std::move(options), std::move(tap),
                                                 std::move(progress))) {}

// Nothing to do beyond the members' own: the key copy wipes itself, and writers still alive hold
// their file states and the tally on their own.
KeepDelegate::~KeepDelegate() = default;

bool KeepDelegate::early_stop_seen() {
  std::lock_guard lock(parts_->state_mutex);
  return parts_->early_stop.decided();
}

core::async::Notification& KeepDelegate::failure_signal() { return parts_->tally->failure_signal; }

// Unlike the failure signal, which lives in the shared tally, this one belongs to the parts and
// goes away with the delegate.
core::async::Notification& KeepDelegate::early_stop_signal() { return parts_->early_stop.signal(); }

std::unique_ptr<KeepDelegate> new_keep_delegate(const fs::path& run_folder, std::string_view backup_folder_name,
                                                const kept::CopyKey& copy_key, KeepDelegateOptions options,
                                                std::shared_ptr<TapState> tap, ProgressSender progress) {
  return std::make_unique<KeepDelegate>(run_folder, link::join_device_path(run_folder, backup_folder_name), copy_key,
                                        std::move(options), std::move(tap), std::move(progress));
}

// Consumes the delegate, which is destroyed on return, so references obtained from it must not be
// used afterwards.
ReadingSummary finish_delegate(std::unique_ptr<KeepDelegate> delegate) {
  KeepDelegateParts& parts = *delegate->parts_;
  ReadingSummary summary;
  {
    // One hold of the lock covers all four values, so they describe the same moment; the failed
    // list and the uploads are taken out rather than copied.
    std::lock_guard lock(parts.state_mutex);
    summary.arrived = parts.state.records.arrived();
    summary.failed = parts.state.records.take_failed();
    summary.counters = parts.state.counters;
    summary.uploads = parts.state.records.take_uploads();
  }
  summary.first_failure = parts.tally->first_failure();
  summary.backup_folder = delegate->backup_folder_;
  // Writers still alive share these counters, so the three loads are separate readings and not one
  // joint snapshot.
  summary.received = parts.tally->received.load();
  summary.kept = parts.tally->kept.load();
  summary.files_finished = parts.tally->files_finished.load();
  summary.transfer_started = parts.progress.transfer_started();
  return summary;
}

}  // namespace tarnik::device
