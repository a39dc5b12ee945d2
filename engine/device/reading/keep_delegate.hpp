// KeepDelegate: the reading's answer to every file operation the phone asks for during its backup.
//
// A file whose name is on the keep-list is sealed as it arrives into a kept file under the reading's
// CopyKey, in the place the phone asked for; every other file is counted and dropped, and the phone
// is shown a virtual entry of the right size in its place. Around this the delegate keeps the
// reading's bookkeeping: byte counts, the first failure (which ends the reading), one record per kept
// file with its fingerprint, throttled progress snapshots with a time estimate, the check that each
// kept file's end was really seen on the service stream (the tap), and the early stop once every kept
// database has arrived whole. finish_delegate hands all of it back as the ReadingSummary.
//
// This header is what the reading's users see. The delegate's own parts are behind it:
// keep_delegate_state.hpp (its state, the tally its writers share, and the order of its locks),
// upload_records (what each kept upload leaves), progress_report (the throttled snapshots and the
// estimate) and early_stop (the judge of the early stop). The operations are in keep_delegate.cpp
// (construction, finish_delegate), kept_uploads.cpp (create_for_write, the two upload writers,
// file_finished) and keep_delegate_folder.cpp (the phone's other file operations over the disk and
// the virtual folder).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/async/notification.hpp"
#include "engine/core/hash.hpp"
#include "engine/core/io_error.hpp"
#include "engine/core/platform/files.hpp"
#include "engine/device-link/backup_delegate.hpp"
#include "engine/device/reading/env_hooks.hpp"
#include "engine/device/reading/keep_list.hpp"
#include "engine/device/reading/reading_progress.hpp"
#include "engine/device/reading/tap_stream.hpp"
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

// A messages database judged by its first 100 bytes.
enum class HeaderVerdict : std::uint8_t {
  Whole,         // looks whole
  NotADatabase,  // not a database header
  Short,         // shorter than its header says
};

enum class UploadOutcome : std::uint8_t { Writing, Sealed, Failed };

// One kept file while it is written: the delegate's own (keep_delegate_state.hpp).
struct KeptFileState;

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
  std::shared_ptr<KeptFileState> file;  // while written: until file_finished or an ending takes it
};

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

// Everything the delegate keeps but its two folders and its file calls (keep_delegate_state.hpp).
struct KeepDelegateParts;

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
  core::async::Notification& failure_signal();
  core::async::Notification& early_stop_signal();

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& backup_folder() const { return backup_folder_; }

  // The file calls that the making of folders and the removals and renames of the phone's items go
  // through (the system's unless a test gives another, to make them fail).
  void use_file_system(core::platform::FileSystem& files) { files_ = &files; }

 private:
  friend ReadingSummary finish_delegate(std::unique_ptr<KeepDelegate> delegate);

  std::filesystem::path root_;
  std::filesystem::path backup_folder_;
  core::platform::FileSystem* files_ = &core::platform::system_file_system();
  std::unique_ptr<KeepDelegateParts> parts_;
};

std::unique_ptr<KeepDelegate> new_keep_delegate(const std::filesystem::path& run_folder,
                                                std::string_view backup_folder_name, const kept::CopyKey& copy_key,
                                                KeepDelegateOptions options, std::shared_ptr<TapState> tap,
                                                ProgressSender progress);

// Takes the delegate's state and answers the reading's summary; writers still alive keep the tally.
ReadingSummary finish_delegate(std::unique_ptr<KeepDelegate> delegate);

}  // namespace tarnik::device
