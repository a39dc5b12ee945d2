// KeepDelegate: the reading's answer to every file operation the phone asks for during its backup.
//
// A file whose name is on the keep-list is sealed as it arrives into a kept file under the reading's
// CopyKey, in the place the phone asked for; every other file is counted and dropped, and the phone
// is shown a virtual entry of the right size in its place. Around this the delegate keeps the
// reading's bookkeeping: byte counts, the first failure (which ends the reading), one record per kept
// file with its fingerprint, throttled progress snapshots with a time estimate, the check that each
// kept file's end was really seen on the service stream (the tap), and the early stop once every kept
// database has arrived whole.
//
// Files: keep_delegate.cpp (construction, records, failures, finish_delegate), kept_uploads.cpp
// (create_for_write, the two upload writers, file_finished, progress, early stop, header verdict),
// keep_delegate_folder.cpp (the phone's other file operations over the disk and the virtual folder).
//
// Locks, in the order they may be taken: the state lock; then the tap's lock, a kept file's lock or
// the transfer-start lock; then the tally's failure lock. None is held across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/async/notification.hpp"
#include "engine/core/hash.hpp"
#include "engine/core/io_error.hpp"
#include "engine/core/platform/files.hpp"
#include "engine/core/secure.hpp"
#include "engine/device-link/backup_delegate.hpp"
#include "engine/device/reading/env_hooks.hpp"
#include "engine/device/reading/keep_list.hpp"
#include "engine/device/reading/reading_progress.hpp"
#include "engine/device/reading/tap_stream.hpp"
#include "engine/device/reading/virtual_folder.hpp"
#include "engine/kept/kept_file.hpp"
#include "engine/kept/keys.hpp"

namespace tarnik::device {

using KeepClock = std::function<std::chrono::steady_clock::time_point()>;

// What ends a reading from this side.
struct KeepFailure {
  enum class Kind : std::uint8_t { DiskFull, Other };
  Kind kind = Kind::Other;
  std::string text;
  bool operator==(const KeepFailure&) const = default;
};

// DiskFull for a full disk or an exceeded quota (by kind, or errno ENOSPC or EDQUOT); otherwise Other
// with "<kind name>: <text>".
KeepFailure classify_write_failure(const core::IoError& error);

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
  core::SecureBytes head;                      // its first 100 plaintext bytes
  std::uint64_t received = 0;                  // plaintext bytes taken
  bool failed = false;                         // a failed file never takes another byte
};

// A messages database judged by its first 100 bytes.
enum class HeaderVerdict : std::uint8_t {
  Whole,         // looks whole
  NotADatabase,  // not a database header
  Short,         // shorter than its header says
};

enum class UploadOutcome : std::uint8_t { Writing, Sealed, Failed };

// One kept file created by the phone, by host path.
struct UploadRecord {
  KeepEntry entry;
  UploadOutcome outcome = UploadOutcome::Writing;
  bool end_seen = false;                   // sealed: the end was matched with a TapEvent
  std::uint8_t code = 0;                   // failed: the ending's kind, or kEndedHere
  std::optional<std::uint8_t> event_code;  // the matched TapEvent's code
  core::Sha256Digest sha256{};             // sealed: of the plaintext
  kept::FileId file_id{};
  std::uint64_t plain_size = 0;
  std::uint64_t stored_size = 0;  // the kept file's length on disk
  std::uint64_t sequence = 0;     // the delegate's sequence value at creation
  std::uint64_t received = 0;     // plaintext bytes received
  std::optional<HeaderVerdict> verdict;  // sqlite_header_verdict of the messages database
  std::shared_ptr<KeptFileState> file;  // until file_finished takes it
};

struct ArrivedItem {
  KeepEntry entry;
  Arrival first;
  Arrival latest;
  std::uint32_t times = 0;
  std::uint64_t size = 0;
  std::optional<std::uint8_t> end_code;
  std::optional<std::uint8_t> event_code;
  bool complete = false;
};

// The copy of an arrived item that snapshots and the summary carry.
ArrivedCopy copy_arrived(const ArrivedItem& item);

struct FailedKeep {
  std::string path;  // backup-relative
  std::uint8_t code = 0;
  std::optional<std::uint8_t> event_code;
  bool operator==(const FailedKeep&) const = default;
};

struct KeepCounters {
  std::uint64_t virtual_moved = 0;    // virtual entries moved
  std::uint64_t virtual_copied = 0;   // virtual entries copied
  std::uint64_t missing_sources = 0;  // moves and copies whose source was found nowhere
  std::uint64_t listings = 0;         // listings answered
  std::uint64_t virtual_listed = 0;   // virtual entries added to listings
  std::uint64_t read_back = 0;        // kept files read back by the phone
  std::uint64_t unconfirmed = 0;      // kept files sealed though their end was not seen
  bool operator==(const KeepCounters&) const = default;
};

// Everything behind the delegate's state lock.
struct KeepState {
  std::vector<FailedKeep> failed;
  KeepCounters counters;
  std::optional<std::chrono::steady_clock::time_point> last_snapshot;
  VirtualFolder virtual_folder;
  std::map<std::filesystem::path, UploadRecord> uploads;  // by host path, ordered by component
  std::map<std::string, ArrivedItem> arrived;             // by keep-list key
  std::uint64_t sequence = 0;
  bool messages_announced = false;
  bool early_stop_decided = false;
};

// What a reading hands back when its backup has ended.
struct ReadingSummary {
  std::optional<KeepFailure> first_failure;
  std::vector<ArrivedCopy> arrived;  // in key order
  std::vector<FailedKeep> failed;
  KeepCounters counters;
  std::filesystem::path backup_folder;
  std::map<std::filesystem::path, UploadRecord> uploads;
  std::uint64_t received = 0;
  std::uint64_t kept = 0;
  std::uint64_t files_finished = 0;
  bool transfer_started = false;
};

struct KeepDelegateOptions {
  std::chrono::milliseconds report_interval{500};
  std::optional<std::chrono::duration<double>> expected_duration;  // of the whole reading
  KeepList keep_list;
  FreeSpaceHook free_space;
  CreateFileHook create_file;
  std::uint64_t space_margin = kSpaceMargin;
  std::uint64_t space_check_step = kSpaceCheckStep;
  bool early_stop_allowed = false;
  KeepClock clock;  // the monotonic clock; steady_clock when not given
};

// The host path with the backup folder's prefix removed (when it has it), reduced to its plain
// components as text (invalid UTF-8 replaced by U+FFFD) joined with "/"; empty when none is left.
std::string backup_relative_path(const std::filesystem::path& path, const std::filesystem::path& backup_folder);

HeaderVerdict sqlite_header_verdict(std::span<const std::uint8_t> head, std::uint64_t total_length);

class KeepDelegate final : public link::BackupDelegate {
 public:
  KeepDelegate(std::filesystem::path root, std::filesystem::path backup_folder, const kept::CopyKey& copy_key,
               KeepDelegateOptions options, std::shared_ptr<TapState> tap, ProgressSender progress);
  KeepDelegate(const KeepDelegate&) = delete;
  KeepDelegate& operator=(const KeepDelegate&) = delete;
  ~KeepDelegate() override;

  std::uint64_t free_disk_space(const std::filesystem::path& path) override;
  Task<Expected<std::unique_ptr<link::ByteReader>, link::LinkError>> open_for_read(std::filesystem::path path) override;
  Task<Expected<std::unique_ptr<link::ByteWriter>, link::LinkError>> create_for_write(
      std::filesystem::path path) override;
  Task<Expected<void, link::LinkError>> create_folder(std::filesystem::path path) override;
  Task<Expected<void, link::LinkError>> remove_item(std::filesystem::path path) override;
  Task<Expected<void, link::LinkError>> move_item(std::filesystem::path from, std::filesystem::path to) override;
  Task<Expected<void, link::LinkError>> copy_item(std::filesystem::path from, std::filesystem::path to) override;
  Task<bool> item_exists(std::filesystem::path path) override;
  Task<bool> is_folder(std::filesystem::path path) override;
  Task<Expected<std::vector<link::FolderEntry>, link::LinkError>> list_folder(std::filesystem::path path) override;
  void file_finished(std::string_view device_path) override;
  void report_progress(const link::BackupProgress& progress) override;

  // Whether the early stop has been decided; asked after the backup has ended.
  bool early_stop_seen();
  // The backup request races the backup against these two: the first is raised whenever a failure
  // is recorded, the second when the early stop is decided.
  core::async::Notification& failure_signal() { return tally_->failure_signal; }
  core::async::Notification& early_stop_signal() { return early_stop_signal_; }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& backup_folder() const { return backup_folder_; }

  // The file calls that removals and renames of the phone's items go through (the system's unless a
  // test gives another, to make them fail).
  void use_file_system(core::platform::FileSystem& files) { files_ = &files; }

 private:
  friend ReadingSummary finish_delegate(std::unique_ptr<KeepDelegate> delegate);

  std::chrono::steady_clock::time_point now() const { return clock_(); }
  // Sets the transfer-started flag; true for the one call that set it, which also stores the
  // transfer start.
  bool mark_transfer_started();
  // Sends a snapshot unless the transfer has not started or, when not forced, the last one went out
  // less than the report interval ago. Called with the state lock held.
  void send_progress_snapshot(KeepState& state, bool forced);
  // Whether every kept database has arrived whole. Called with the state lock held.
  bool early_stop_test(const KeepState& state) const;
  // Ends every kept file still being written at or below `path` as failed (kEndedHere). Called with the
  // state lock held.
  void end_writes(KeepState& state, const std::filesystem::path& path);
  // Puts every record at or below `from` under the matching path below `to`; a copy holds no writer.
  // Called with the state lock held.
  void rekey_records(KeepState& state, const std::filesystem::path& from, const std::filesystem::path& to,
                     bool copy);

  std::filesystem::path root_;
  std::filesystem::path backup_folder_;
  KeepList keep_list_;
  kept::CopyKey copy_key_;  // the reading's key, copied for the reading's length and wiped after
  CreateFileHook create_file_;
  std::chrono::milliseconds report_interval_;
  std::optional<std::chrono::duration<double>> expected_duration_;
  bool early_stop_allowed_ = false;
  KeepClock clock_;
  std::chrono::steady_clock::time_point reading_start_;
  std::shared_ptr<TapState> tap_;
  std::shared_ptr<UploadTally> tally_;
  ProgressSender progress_;

  core::platform::FileSystem* files_ = &core::platform::system_file_system();

  std::mutex state_mutex_;
  KeepState state_;

  std::mutex transfer_mutex_;
  std::optional<std::chrono::steady_clock::time_point> transfer_start_;
  std::atomic<double> device_percent_{-1.0};
  core::async::Notification early_stop_signal_;
  std::atomic<bool> transfer_started_{false};
};

std::unique_ptr<KeepDelegate> new_keep_delegate(const std::filesystem::path& run_folder,
                                                std::string_view backup_folder_name, const kept::CopyKey& copy_key,
                                                KeepDelegateOptions options, std::shared_ptr<TapState> tap,
                                                ProgressSender progress);

// Takes the delegate's state and answers the reading's summary; writers still alive keep the tally.
ReadingSummary finish_delegate(std::unique_ptr<KeepDelegate> delegate);

}  // namespace tarnik::device
