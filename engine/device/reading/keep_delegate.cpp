// The keep delegate's construction, its failures and records, and what it hands back at the end.
#include "engine/device/reading/keep_delegate.hpp"

#include <cerrno>

#include "engine/core/utf8.hpp"
#include "engine/device-link/backup_loop.hpp"

namespace tarnik::device {

namespace fs = std::filesystem;

KeepFailure classify_write_failure(const core::IoError& error) {
  using Kind = core::IoError::Kind;
  int number = error.error_number();
  if (error.kind() == Kind::StorageFull || error.kind() == Kind::QuotaExceeded || number == ENOSPC ||
      number == EDQUOT)
    return {KeepFailure::Kind::DiskFull, error.text()};
  return {KeepFailure::Kind::Other, std::string(core::kind_name(error.kind())) + ": " + error.text()};
}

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
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (!relative.empty()) relative += '/';
    relative += core::utf8_lossy(part);
  }
  return relative;
}

ArrivedCopy copy_arrived(const ArrivedItem& item) {
  return ArrivedCopy{item.entry.key, item.entry.label, item.entry.kind, item.first,     item.latest,
                     item.times,     item.size,        item.end_code,   item.event_code, item.complete};
}

KeepDelegate::KeepDelegate(fs::path root, fs::path backup_folder, const kept::CopyKey& copy_key,
                           KeepDelegateOptions options, std::shared_ptr<TapState> tap, ProgressSender progress)
    : root_(std::move(root)),
      backup_folder_(std::move(backup_folder)),
      keep_list_(std::move(options.keep_list)),
      copy_key_(copy_key.copy()),
      create_file_(options.create_file ? std::move(options.create_file) : CreateFileHook(create_file)),
      report_interval_(options.report_interval),
      expected_duration_(options.expected_duration),
      early_stop_allowed_(options.early_stop_allowed),
      clock_(options.clock ? std::move(options.clock) : KeepClock([] { return std::chrono::steady_clock::now(); })),
      reading_start_(clock_()),
      tap_(std::move(tap)),
      tally_(std::make_shared<UploadTally>()),
      progress_(std::move(progress)) {
  tally_->run_folder = root_;
  tally_->free_space = options.free_space ? std::move(options.free_space) : FreeSpaceHook(free_space);
  tally_->space_margin = options.space_margin;
  tally_->space_check_step = options.space_check_step;
}

// Nothing to do beyond the members' own: the key copy wipes itself, and writers still alive hold
// their file states and the tally on their own.
KeepDelegate::~KeepDelegate() = default;

bool KeepDelegate::early_stop_seen() {
  std::lock_guard lock(state_mutex_);
  return state_.early_stop_decided;
}

std::unique_ptr<KeepDelegate> new_keep_delegate(const fs::path& run_folder, std::string_view backup_folder_name,
                                                const kept::CopyKey& copy_key, KeepDelegateOptions options,
                                                std::shared_ptr<TapState> tap, ProgressSender progress) {
  return std::make_unique<KeepDelegate>(run_folder, link::join_device_path(run_folder, backup_folder_name), copy_key,
                                        std::move(options), std::move(tap), std::move(progress));
}

ReadingSummary finish_delegate(std::unique_ptr<KeepDelegate> delegate) {
  KeepState state;
  {
    std::lock_guard lock(delegate->state_mutex_);
    state = std::move(delegate->state_);
  }
  ReadingSummary summary;
  summary.first_failure = delegate->tally_->first_failure();
  summary.arrived.reserve(state.arrived.size());
  for (const auto& [key, item] : state.arrived) summary.arrived.push_back(copy_arrived(item));
  summary.failed = std::move(state.failed);
  summary.counters = state.counters;
  summary.backup_folder = delegate->backup_folder_;
  summary.uploads = std::move(state.uploads);
  summary.received = delegate->tally_->received.load();
  summary.kept = delegate->tally_->kept.load();
  summary.files_finished = delegate->tally_->files_finished.load();
  summary.transfer_started = delegate->transfer_started_.load();
  return summary;
}

}  // namespace tarnik::device
