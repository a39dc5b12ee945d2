// BackupDelegate: the file system a phone works on during a backup. The backup message loop carries
// out none of the phone's file requests itself; it hands each one to the delegate, under the loop's
// backup folder, and reports the phone's progress to it. The loop calls one operation at a time and
// awaits it before it reads the next message, but a task may resume on another worker thread, so an
// implementation keeps its state safe to reach from any thread.
//
// Host paths are paths under the loop's backup folder, joined from the phone's relative paths;
// file_finished alone gets the phone's own relative path. Failures are LinkError values; the default
// operations (default_file_operations.hpp) use InternalError with the system's text of the failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"
#include "engine/device-link/link_error.hpp"

namespace tarnik::link {

using core::async::Task;

// A point in time: seconds and nanoseconds since 1970-01-01 00:00:00 UTC.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// One entry of a folder listing.
struct FolderEntry {
  std::string name;  // the file name, invalid UTF-8 replaced by U+FFFD
  bool is_folder = false;
  bool is_file = false;  // a regular file
  std::uint64_t size = 0;
  std::optional<FileTime> modified;
};

// What the message loop reports with report_progress.
struct BackupProgress {
  std::uint64_t bytes_done = 0;             // moved so far by the current UploadFiles or DownloadFiles message
  std::uint64_t announced_bytes = 0;        // the total the phone announced for the current UploadFiles message
  std::uint64_t bytes_total = 0;            // moved since the loop began
  std::uint64_t estimated_total_bytes = 0;  // the whole backup's estimated size; 0 when unknown
  double percent = -1.0;                    // estimated percent done; -1.0 when not above 0
};

// A file's content, read in order: each read gives how many bytes it put into `buffer`, 0 at the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Expected<std::size_t, core::IoError> read(std::span<std::uint8_t> buffer) = 0;
};

// Where an uploaded file's content goes, in order: each write gives how many bytes it took.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Expected<std::size_t, core::IoError> write(std::span<const std::uint8_t> bytes) = 0;
  virtual Expected<void, core::IoError> flush() = 0;
};

class BackupDelegate {
 public:
  virtual ~BackupDelegate() = default;

  // Free bytes for the backup folder (asked with the folder itself); what the phone is told.
  virtual std::uint64_t free_disk_space(const std::filesystem::path& path) = 0;
  // The content of a file the phone wants back.
  virtual Task<Expected<std::unique_ptr<ByteReader>, LinkError>> open_for_read(std::filesystem::path path) = 0;
  // Where an uploaded file goes. A failure here, or of a write to the writer, ends the whole loop:
  // this is how an implementation stops a backup from inside.
  virtual Task<Expected<std::unique_ptr<ByteWriter>, LinkError>> create_for_write(std::filesystem::path path) = 0;
  // Makes the folder and every missing one above it; an existing folder is no failure.
  virtual Task<Expected<void, LinkError>> create_folder(std::filesystem::path path) = 0;
  virtual Task<Expected<void, LinkError>> remove_item(std::filesystem::path path) = 0;
  virtual Task<Expected<void, LinkError>> move_item(std::filesystem::path from, std::filesystem::path to) = 0;
  virtual Task<Expected<void, LinkError>> copy_item(std::filesystem::path from, std::filesystem::path to) = 0;
  // True when the path names anything.
  virtual Task<bool> item_exists(std::filesystem::path path) = 0;
  // True when the path names a folder.
  virtual Task<bool> is_folder(std::filesystem::path path) = 0;
  virtual Task<Expected<std::vector<FolderEntry>, LinkError>> list_folder(std::filesystem::path path) = 0;
  // An uploaded file has ended (with the phone's own relative path); its writer is dropped after.
  virtual void file_finished(std::string_view device_path) = 0;
  virtual void report_progress(const BackupProgress& progress) = 0;
};

}  // namespace tarnik::link
