// What becomes of each uploaded file: a keep-list file is sealed into a kept file as its bytes arrive
// (KeptUpload), any other is only counted behind its virtual entry (DiscardUpload). Also the end of
// each file matched with the tap, the progress snapshots, the early stop and the judgement of the
// messages database by its header.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "engine/core/bytes.hpp"
#include "engine/device-link/backup_loop.hpp"
#include "engine/device/reading/keep_delegate.hpp"

namespace tarnik::device {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeadSize = 100;  // bytes of the messages database judged by their header
constexpr char kStoppingEarly[] = "stopping early: every kept database is complete";

// The device side shows a system error as "<message> (os error N)"; the kept-file writer gives the
// message alone.
core::IoError device_form(core::IoError error) {
  if (error.error_number() != 0) return core::IoError::os_error(error.error_number());
  return error;
}


// Marks the file failed, records the failure as the reading's first (when it is) and answers it.
core::IoError fail_file(KeptFileState& file, UploadTally& tally, core::IoError error) {
  file.failed = true;
  error = device_form(std::move(error));
  tally.record_first_failure(classify_write_failure(error));
  return error;
}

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
      if (!written) return unexpected(fail_file(*file_, *tally_, std::move(written).error()));
      file_->received += n;
      if (file_->collect_head && file_->head.size() < kHeadSize)
        file_->head.append(bytes.first(std::min<std::size_t>(bytes.size(), kHeadSize - file_->head.size())));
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

// Whole minutes, rounded up and held to what 32 bits count.
std::uint32_t held_minutes(double minutes) {
  if (!(minutes > 0)) return 0;
  double rounded = std::ceil(minutes);
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace

HeaderVerdict sqlite_header_verdict(std::span<const std::uint8_t> head, std::uint64_t total_length) {
  // The database header: "SQLite format 3\0" (16 bytes), the page size at 16 (u16, 1 standing for
  // 65,536), the change counter at 24, the page count at 28 (u32) and the version the page count is
  // valid for at 92. All big-endian.
  static constexpr std::uint8_t kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                              'o', 'r', 'm', 'a', 't', ' ', '3', 0};
  if (head.size() < kHeadSize || std::memcmp(head.data(), kMagic, sizeof kMagic) != 0) return HeaderVerdict::NotADatabase;
  std::uint64_t page_size = *core::read_be<std::uint16_t>(head, 16);
  if (page_size == 1) page_size = 65'536;
  if (page_size < 512 || (page_size & (page_size - 1)) != 0) return HeaderVerdict::NotADatabase;
  std::uint64_t page_count = *core::read_be<std::uint32_t>(head, 28);
  if (page_count == 0) return HeaderVerdict::Whole;
  bool count_is_current = std::memcmp(head.data() + 24, head.data() + 92, 4) == 0;
  if (count_is_current && total_length < page_size * page_count) return HeaderVerdict::Short;
  return HeaderVerdict::Whole;
}

bool KeepDelegate::mark_transfer_started() {
  if (transfer_started_.exchange(true)) return false;
  std::lock_guard lock(transfer_mutex_);
  transfer_start_ = now();
  return true;
}

void KeepDelegate::send_progress_snapshot(KeepState& state, bool forced) {
  if (!transfer_started_.load()) return;
  auto at = now();
  if (!forced && state.last_snapshot && at - *state.last_snapshot < report_interval_) return;
  state.last_snapshot = at;

  std::optional<std::chrono::steady_clock::time_point> transfer_start;
  {
    std::lock_guard lock(transfer_mutex_);
    transfer_start = transfer_start_;
  }
  double percent = device_percent_.load();
  std::optional<std::uint32_t> minutes;
  if (transfer_start) {
    using Seconds = std::chrono::duration<double>;
    if (percent >= 1 && percent < 100) {
      double t = Seconds(at - *transfer_start).count();
      minutes = held_minutes((100 - percent) * t / percent / 60);
    } else if (percent >= 100) {
      minutes = 0;
    } else if (expected_duration_) {
      double s = Seconds(at - reading_start_).count();
      minutes = held_minutes(std::fmax(expected_duration_->count() - s, 60.0) / 60);
    }
  }

  Snapshot snapshot;
  snapshot.arrived.reserve(state.arrived.size());
  for (const auto& [key, item] : state.arrived) snapshot.arrived.push_back(copy_arrived(item));
  snapshot.minutes = minutes;
  snapshot.percent = std::clamp(percent, 0.0, 100.0);
  snapshot.received = tally_->received.load();
  snapshot.kept = tally_->kept.load();
  progress_.send(std::move(snapshot));
}

bool KeepDelegate::early_stop_test(const KeepState& state) const {
  // The databases kept: the messages database always, the contacts database when it was asked for.
  // Each is judged by the latest creation of its main file.
  bool groups[2] = {false, false};
  for (const auto& [key, entry] : keep_list_)
    if (entry.kind != KeepKind::index) groups[entry.kind == KeepKind::messages ? 0 : 1] = true;
  for (int g = 0; g < 2; ++g) {
    if (!groups[g]) continue;
    const std::uint8_t main_item = g == 0 ? kMessagesDatabaseItem : kContactsDatabaseItem;
    const UploadRecord* latest = nullptr;
    for (const auto& [path, record] : state.uploads)
      if (record.entry.item == main_item && (!latest || record.sequence > latest->sequence)) latest = &record;
    if (!latest || latest->outcome != UploadOutcome::Sealed || !latest->end_seen) return false;
    if (main_item == kMessagesDatabaseItem && latest->verdict != HeaderVerdict::Whole) return false;
  }
  return true;
}

Task<Expected<std::unique_ptr<link::ByteWriter>, link::LinkError>> KeepDelegate::create_for_write(fs::path path) {
  const std::string name = path_name_text(path);
  const bool first_call = mark_transfer_started();
  Arrival arrival;
  arrival.since_start = now() - reading_start_;
  arrival.percent = device_percent_.load();
  arrival.percent_known = arrival.percent >= 0;
  arrival.received = tally_->received.load();
  arrival.path = backup_relative_path(path, backup_folder_);

  std::unique_lock lock(state_mutex_);
  auto listed = keep_list_.find(name);
  const KeepEntry* entry = listed == keep_list_.end() ? nullptr : &listed->second;

  // Any file but a database's may be the sign that the databases are all in.
  if ((!entry || entry->kind == KeepKind::index) && early_stop_allowed_ && !state_.early_stop_decided &&
      read_tap_summary(*tap_).healthy && early_stop_test(state_)) {
    state_.early_stop_decided = true;
    early_stop_signal_.notify();
    lock.unlock();
    co_return unexpected(link::LinkError(link::LinkError::InternalError{kStoppingEarly}));
  }

  const std::uint64_t sequence = ++state_.sequence;
  state_.virtual_folder.remove_subtree(path);
  state_.uploads.erase(path);

  std::unique_ptr<link::ByteWriter> writer;
  if (!entry) {
    auto counter = new_byte_counter();
    state_.virtual_folder.add_file(path, counter);
    writer = std::make_unique<DiscardUpload>(std::move(counter), tally_);
  } else {
    // The writer draws the FileId and writes the header before it answers; a file that fails here
    // stays on disk, closed.
    auto created = create_file_(path);
    auto kept = created ? kept::KeptFileWriter::to_file(std::move(*created), copy_key_)
                        : Expected<kept::KeptFileWriter, core::IoError>(unexpected(std::move(created).error()));
    if (!kept) {
      core::IoError error = device_form(std::move(kept).error());
      tally_->record_first_failure(classify_write_failure(error));
      lock.unlock();
      co_return unexpected(link::LinkError::internal(error));
    }
    auto file = std::make_shared<KeptFileState>();
    file->writer.emplace(std::move(*kept));
    file->collect_head = entry->item == kMessagesDatabaseItem;

    UploadRecord record;
    record.entry = *entry;
    record.sequence = sequence;
    record.file = file;
    state_.uploads.insert_or_assign(path, std::move(record));

    auto [item, inserted] = state_.arrived.try_emplace(entry->key);
    if (inserted) {
      item->second.entry = *entry;
      item->second.first = arrival;
    }
    item->second.times += 1;
    item->second.latest = arrival;
    item->second.size = 0;
    item->second.end_code.reset();
    item->second.event_code.reset();
    item->second.complete = false;

    if (entry->item == kMessagesDatabaseItem && !state_.messages_announced) {
      state_.messages_announced = true;
      progress_.send(MessagesStarted{arrival.percent_known, arrival.percent, arrival.since_start});
    }
    writer = std::make_unique<KeptUpload>(std::move(file), tally_);
  }
  send_progress_snapshot(state_, first_call || entry);
  lock.unlock();
  co_return writer;
}

void KeepDelegate::file_finished(std::string_view device_path) {
  tally_->files_finished.fetch_add(1);
  const fs::path host = link::join_device_path(root_, device_path);

  // Every finished file, kept or not, takes the tap's oldest event, which must name it. Once the tap
  // has lost step its queue stays empty and nothing is matched any more.
  std::optional<TapEvent> matched = tap_->take_event();
  if (!matched) {
    if (read_tap_summary(*tap_).healthy) lose_step(*tap_, fmt::format("no end seen for {}", device_path));
  } else if (!matched->name) {
    lose_step(*tap_, fmt::format("no end seen for {}", device_path));
    matched.reset();
  } else if (*matched->name != device_path) {
    lose_step(*tap_, fmt::format("file ends out of step ({} before {})", *matched->name, device_path));
    matched.reset();
  }
  const bool lost_step = !matched;

  std::lock_guard lock(state_mutex_);
  auto found = state_.uploads.find(host);
  if (found == state_.uploads.end() || !found->second.file) return;
  UploadRecord& record = found->second;
  std::shared_ptr<KeptFileState> file = std::move(record.file);
  bool sealed = false;
  std::uint8_t code = kEndedHere;
  {
    std::lock_guard file_lock(file->mutex);
    bool seal = false;
    if (matched) {
      seal = matched->kind == TapEventKind::Done && !file->failed;
      if (!seal) code = static_cast<std::uint8_t>(matched->kind);
    } else {
      // After the tap has lost step a file is kept on the writer's word alone.
      seal = lost_step && !file->failed;
    }
    if (seal && file->writer) {
      // The file goes out through its descriptor, unbuffered: the last chunk written, nothing is
      // left to flush.
      auto finished = file->writer->finish();
      if (!finished) {
        (void)fail_file(*file, *tally_, std::move(finished).error());
      } else {
        sealed = true;
        record.outcome = UploadOutcome::Sealed;
        record.end_seen = matched.has_value();
        record.sha256 = finished->sha256;
        record.file_id = finished->file_id;
        record.plain_size = finished->plaintext_length;
        record.stored_size = finished->sealed_length;
        if (record.entry.item == kMessagesDatabaseItem)
          record.verdict = sqlite_header_verdict(file->head.span(), finished->plaintext_length);
      }
    }
    record.received = std::max(record.received, file->received);
    file->writer.reset();
    file->head.clear();
  }

  std::optional<std::uint8_t> event_code;
  if (matched) event_code = matched->code;
  record.event_code = event_code;
  if (sealed) {
    if (!record.end_seen) state_.counters.unconfirmed += 1;
  } else {
    record.outcome = UploadOutcome::Failed;
    record.code = code;
    state_.failed.push_back(FailedKeep{backup_relative_path(host, backup_folder_), code, event_code});
  }

  if (auto item = state_.arrived.find(record.entry.key); item != state_.arrived.end()) {
    if (matched)
      item->second.end_code = static_cast<std::uint8_t>(matched->kind);
    else if (sealed)
      item->second.end_code.reset();
    else
      item->second.end_code = code;
    item->second.event_code = event_code;
    item->second.size = record.received;
    item->second.complete = sealed;
  }
  send_progress_snapshot(state_, true);
}

void KeepDelegate::report_progress(const link::BackupProgress& progress) {
  if (progress.percent >= 0) device_percent_.store(progress.percent);
  const bool first_call = progress.bytes_total != 0 && mark_transfer_started();
  std::lock_guard lock(state_mutex_);
  send_progress_snapshot(state_, first_call);
}

}  // namespace tarnik::device
