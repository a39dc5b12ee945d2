// What becomes of each uploaded file: a keep-list file is sealed into a kept file as its bytes arrive
// (KeptUpload), any other is only counted behind its virtual entry (DiscardUpload). Also the end of
// each file matched with the tap, and the phone's own progress reports.
#include <algorithm>

#include <fmt/format.h>

#include "engine/device-link/backup_loop.hpp"
#include "engine/device/reading/keep_delegate_state.hpp"

namespace tarnik::device {

namespace fs = std::filesystem;

namespace {

constexpr char kStoppingEarly[] = "stopping early: every kept database is complete";

// A keep-list file being sealed into its kept file.
class KeptUpload final : public link::ByteWriter {
 public:
  KeptUpload(std::shared_ptr<KeptFileState> file, std::shared_ptr<UploadTally> tally)
      : file_(std::move(file)), tally_(std::move(tally)) {}

  Expected<std::size_t, core::IoError> write(std::span<const std::uint8_t> bytes) override {
    const std::uint64_t n = bytes.size();
    {
      std::lock_guard lock(file_->mutex);
      if (file_->failed) return unexpected(core::IoError::other("an earlier write to this kept file failed"));
      if (!file_->writer) return unexpected(core::IoError::other("this kept file was already finished"));
      // The writer refuses a finished or failed file itself, and seals each full chunk as more arrives.
      auto written = file_->writer->write(bytes);
      if (!written) return unexpected(fail_kept_file(*file_, *tally_, std::move(written).error()));
      file_->received += n;
      if (file_->collect_head && file_->head.size() < kDatabaseHeadSize)
        file_->head.append(bytes.first(std::min<std::size_t>(bytes.size(), kDatabaseHeadSize - file_->head.size())));
    }
    tally_->received.fetch_add(n);
    tally_->kept.fetch_add(n);
    if (tally_->since_check.fetch_add(n) + n >= tally_->space_check_step) {
      tally_->since_check.store(0);
      // A failing measurement is let pass: the next comes after another step of kept bytes.
      auto free = tally_->free_space(tally_->run_folder);
      if (free && *free < tally_->space_margin) {
        std::string text =
            fmt::format("free space fell to {} bytes, below the {} byte margin", *free, tally_->space_margin);
        tally_->record_first_failure(KeepFailure{KeepFailure::Kind::DiskFull, text});
        {
          std::lock_guard lock(file_->mutex);
          file_->failed = true;
        }
        return unexpected(core::IoError::of_kind(core::IoError::Kind::StorageFull, std::move(text)));
      }
    }
    return bytes.size();
  }

  Expected<void, core::IoError> flush() override { return {}; }

 private:
  std::shared_ptr<KeptFileState> file_;
  std::shared_ptr<UploadTally> tally_;
};

// A dropped file: its bytes are counted, for the reading and for the size its virtual entry shows.
class DiscardUpload final : public link::ByteWriter {
 public:
  DiscardUpload(ByteCounter counter, std::shared_ptr<UploadTally> tally)
      : counter_(std::move(counter)), tally_(std::move(tally)) {}

  Expected<std::size_t, core::IoError> write(std::span<const std::uint8_t> bytes) override {
    counter_->fetch_add(bytes.size(), std::memory_order_relaxed);
    tally_->received.fetch_add(bytes.size(), std::memory_order_relaxed);
    return bytes.size();
  }

  Expected<void, core::IoError> flush() override { return {}; }

 private:
  ByteCounter counter_;
  std::shared_ptr<UploadTally> tally_;
};

}  // namespace

Task<Expected<std::unique_ptr<link::ByteWriter>, link::LinkError>> KeepDelegate::create_for_write(fs::path path) {
  KeepDelegateParts& parts = *parts_;
  const std::string name = path_name_text(path);
  const bool first_call = parts.progress.mark_transfer_started();
  Arrival arrival;
  arrival.since_start = parts.progress.since_reading_start();
  arrival.percent = parts.progress.device_percent();
  arrival.percent_known = arrival.percent >= 0;
  arrival.received = parts.tally->received.load();
  arrival.path = backup_relative_path(path, backup_folder_);

  std::unique_lock lock(parts.state_mutex);
  KeepState& state = parts.state;
  auto listed = parts.keep_list.find(name);
  const KeepEntry* entry = listed == parts.keep_list.end() ? nullptr : &listed->second;

  if (parts.early_stop.stops_at(entry, state.records, *parts.tap)) {
    lock.unlock();
    co_return unexpected(link::LinkError(link::LinkError::InternalError{kStoppingEarly}));
  }

  const std::uint64_t sequence = ++state.sequence;
  state.virtual_folder.remove_subtree(path);
  state.records.forget(path);

  std::unique_ptr<link::ByteWriter> writer;
  if (!entry) {
    auto counter = new_byte_counter();
    state.virtual_folder.add_file(path, counter);
    writer = std::make_unique<DiscardUpload>(std::move(counter), parts.tally);
  } else {
    // The writer draws the FileId and writes the header before it answers; a file that fails here
    // stays on disk, closed.
    auto created = parts.create_file(path);
    auto kept = created ? kept::KeptFileWriter::to_file(std::move(*created), parts.copy_key)
                        : Expected<kept::KeptFileWriter, core::IoError>(unexpected(std::move(created).error()));
    if (!kept) {
      core::IoError error = device_form(std::move(kept).error());
      parts.tally->record_first_failure(classify_write_failure(error));
      lock.unlock();
      co_return unexpected(link::LinkError::internal(error));
    }
    auto file = std::make_shared<KeptFileState>();
    file->writer.emplace(std::move(*kept));
    file->collect_head = entry->item == kMessagesDatabaseItem;
    state.records.begin(path, *entry, sequence, file, arrival);
    if (entry->item == kMessagesDatabaseItem) parts.progress.announce_messages(arrival);
    writer = std::make_unique<KeptUpload>(std::move(file), parts.tally);
  }
  parts.progress.send_snapshot(state.records, *parts.tally, first_call || entry);
  lock.unlock();
  co_return writer;
}

void KeepDelegate::file_finished(std::string_view device_path) {
  KeepDelegateParts& parts = *parts_;
  parts.tally->files_finished.fetch_add(1);
  const fs::path host = link::join_device_path(root_, device_path);

  // Every finished file, kept or not, takes the tap's oldest event, which must name it. Once the tap
  // has lost step its queue stays empty and nothing is matched any more.
  TapState& tap = *parts.tap;
  std::optional<TapEvent> matched = tap.take_event();
  if (!matched) {
    if (read_tap_summary(tap).healthy) lose_step(tap, fmt::format("no end seen for {}", device_path));
  } else if (!matched->name) {
    lose_step(tap, fmt::format("no end seen for {}", device_path));
    matched.reset();
  } else if (*matched->name != device_path) {
    lose_step(tap, fmt::format("file ends out of step ({} before {})", *matched->name, device_path));
    matched.reset();
  }

  std::lock_guard lock(parts.state_mutex);
  KeepState& state = parts.state;
  const UploadEnd end = state.records.finish(host, matched, *parts.tally);
  if (end == UploadEnd::NotKept) return;
  if (end == UploadEnd::SealedUnconfirmed) state.counters.unconfirmed += 1;
  parts.progress.send_snapshot(state.records, *parts.tally, true);
}

void KeepDelegate::report_progress(const link::BackupProgress& progress) {
  KeepDelegateParts& parts = *parts_;
  if (progress.percent >= 0) parts.progress.set_device_percent(progress.percent);
  const bool first_call = progress.bytes_total != 0 && parts.progress.mark_transfer_started();
  std::lock_guard lock(parts.state_mutex);
  parts.progress.send_snapshot(parts.state.records, *parts.tally, first_call);
}

}  // namespace tarnik::device
