// Temporary stand-in for the parts of the keep delegate built on another branch; removed when they
// are merged.
#include <utility>

#include "engine/device-link/backup_loop.hpp"
#include "engine/device/keep_delegate.hpp"

namespace tarnik::device {

namespace fs = std::filesystem;

// Sorts what the phone sends into files that are kept, sealed through KeptFileWriter, and files
// that are merely counted. create_for_write decides by the keep-list and hands back the matching
// writer; file_finished then closes a kept file and puts its hash and sizes into its upload
// record; finish_delegate takes the records out as the reading's summary. The records sit behind
// state_mutex_, an open writer behind its file's own mutex, and where both are needed state_mutex_
// is taken first.
KeepDelegate::KeepDelegate(fs::path root, fs::path backup_folder, const kept::CopyKey& copy_key,
                           KeepDelegateOptions options, std::shared_ptr<TapState> tap, ProgressSender progress)
    : root_(std::move(root)),
      backup_folder_(std::move(backup_folder)),
      keep_list_(std::move(options.keep_list)),
      copy_key_(copy_key.copy()),
      create_file_(std::move(options.create_file)),
      report_interval_(options.report_interval),
      clock_([] { return std::chrono::steady_clock::now(); }),
      tap_(std::move(tap)),
      tally_(std::make_shared<UploadTally>()),
      progress_(std::move(progress)) {}

KeepDelegate::~KeepDelegate() = default;

// Joins the parts of the path relative to backup_folder with "/", whatever the platform's
// separator. With /run/U as the folder, /run/U/ab/abcd gives "ab/abcd"; the folder itself gives
// ".", which is dropped, so the result is empty. The disk is not looked at.
std::string backup_relative_path(const fs::path& path, const fs::path& backup_folder) {
  fs::path rest = path.lexically_relative(backup_folder);
  std::string out;
  for (const auto& part : rest) {
    if (part == "." || part == ".." || part.empty()) continue;
    if (!out.empty()) out += "/";
    out += part.string();
  }
  return out;
}

namespace {
// Adds the number of bytes to the counter and drops them. write reports the full length as
// written, so the sender goes on as if the file were stored.
class CountingWriter final : public link::ByteWriter {
 public:
  explicit CountingWriter(ByteCounter counter) : counter_(std::move(counter)) {}
  Expected<std::size_t, core::IoError> write(std::span<const std::uint8_t> bytes) override {
    *counter_ += bytes.size();
    return bytes.size();
  }
  Expected<void, core::IoError> flush() override { return {}; }

 private:
  ByteCounter counter_;
};
class KeptWriter final : public link::ByteWriter {
 public:
  explicit KeptWriter(std::shared_ptr<KeptFileState> file) : file_(std::move(file)) {}
  Expected<std::size_t, core::IoError> write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(file_->mutex);
    // file_finished resets the writer, so a write that comes after it gets this error instead of
    // reaching a finished file.
    if (file_->failed || !file_->writer) return unexpected(core::IoError::other("failed"));
    TRY_VOID(file_->writer->write(bytes));
    file_->received += bytes.size();
    return bytes.size();
  }
  Expected<void, core::IoError> flush() override { return {}; }

 private:
  std::shared_ptr<KeptFileState> file_;
};
}  // namespace

// Starts a file at path in place of what was known about that path. The old entries go first, so
// if the file cannot be created the path is left in neither the virtual folder nor the uploads.
// The lock is held throughout; there is no co_await inside, so the coroutine does not suspend
// while holding it.
Task<Expected<std::unique_ptr<link::ByteWriter>, link::LinkError>> KeepDelegate::create_for_write(fs::path path) {
  std::lock_guard lock(state_mutex_);
  state_.virtual_folder.remove_subtree(path);
  state_.uploads.erase(path);
  auto entry = keep_list_.find(path_name_text(path));
  if (entry == keep_list_.end()) {
    ByteCounter counter = new_byte_counter();
    state_.virtual_folder.add_file(path, counter);
    co_return std::unique_ptr<link::ByteWriter>(std::make_unique<CountingWriter>(counter));
  }
  auto fd = create_file_(path);
  if (!fd) co_return unexpected(link::LinkError::InternalError{fd.error().text()});
  auto writer = kept::KeptFileWriter::to_file(std::move(*fd), copy_key_);
  if (!writer) co_return unexpected(link::LinkError::InternalError{writer.error().text()});
  auto file = std::make_shared<KeptFileState>();
  file->writer.emplace(std::move(*writer));
  UploadRecord record;
  record.entry = entry->second;
  record.file = file;
  record.sequence = ++state_.sequence;
  state_.uploads.insert_or_assign(path, std::move(record));
  // Keyed by the keep-list entry, not the path: a file that comes again adds to times and counts
  // as incomplete until file_finished has sealed the new upload.
  auto& arrived = state_.arrived[entry->first];
  arrived.entry = entry->second;
  ++arrived.times;
  arrived.end_code.reset();
  arrived.complete = false;
  co_return std::unique_ptr<link::ByteWriter>(std::make_unique<KeptWriter>(file));
}

void KeepDelegate::file_finished(std::string_view device_path) {
  fs::path path = link::join_device_path(root_, device_path);
  std::lock_guard lock(state_mutex_);
  auto it = state_.uploads.find(path);
  // Files that are merely counted have no record, and a second call finds the outcome already set;
  // both end here.
  if (it == state_.uploads.end() || it->second.outcome != UploadOutcome::Writing) return;
  UploadRecord& record = it->second;
  std::lock_guard file_lock(record.file->mutex);
  auto finished = record.file->writer->finish();
  record.file->writer.reset();
  record.received = record.file->received;
  if (!finished) {
    record.outcome = UploadOutcome::Failed;
    return;
  }
  record.outcome = UploadOutcome::Sealed;
  record.sha256 = finished->sha256;
  record.plain_size = finished->plaintext_length;
  record.stored_size = finished->sealed_length;
  record.file.reset();
  state_.arrived[record.entry.key].complete = true;
}

void KeepDelegate::report_progress(const link::BackupProgress&) {}

std::unique_ptr<KeepDelegate> new_keep_delegate(const fs::path& run_folder, std::string_view backup_folder_name,
                                                const kept::CopyKey& copy_key, KeepDelegateOptions options,
                                                std::shared_ptr<TapState> tap, ProgressSender progress) {
  return std::make_unique<KeepDelegate>(run_folder, link::join_device_path(run_folder, backup_folder_name), copy_key,
                                        std::move(options), std::move(tap), std::move(progress));
}

ReadingSummary finish_delegate(std::unique_ptr<KeepDelegate> delegate) {
  ReadingSummary summary;
  std::lock_guard lock(delegate->state_mutex_);
  summary.failed = delegate->state_.failed;
  summary.counters = delegate->state_.counters;
  summary.backup_folder = delegate->backup_folder_;
  summary.uploads = std::move(delegate->state_.uploads);
  for (const auto& [key, item] : delegate->state_.arrived) {
    ArrivedCopy copy;
    copy.key = key;
    copy.end_code = item.end_code;
    copy.complete = item.complete;
    summary.arrived.push_back(copy);
  }
  return summary;
}

}  // namespace tarnik::device
