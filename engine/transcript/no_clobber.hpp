// Writing an export's three files into a folder without ever replacing a file, so that a kill at
// any instant leaves the folder with the whole set or, once a sweep has read the call's record,
// none of it.
//
// All three files are first written in full to temporary files beside their final names and
// synced to stable storage. Then the placing record is completed, and the three are given their
// final names back to back: by an exclusive rename; where the file system does not offer one, by a
// hard link; where it offers neither, by a rename over an empty placeholder that this call has just
// created exclusively under the final name. The folder is synced (a sync that fails fails the
// call), and the record cleared. A file that exists under a final name is never touched: the call
// fails instead. On any failure the files this call already placed are removed, as are its
// temporary files, and the folder synced, so the folder holds all three files or none of them.
// Placed files keep the temporary files' permission bits, 0600.
//
// The record lives outside the folder, with whoever asked for the files; this layer only tells it
// what to keep, when. It names the temporary files before the first is made, and the final names
// with the identities of the files to stand there before the first is placed, so that a sweep after
// a kill knows which files of the folder this call made, and finds them still as made or not.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/expected.hpp"
#include "engine/core/platform/files.hpp"
#include "engine/core/platform/paths.hpp"
#include "engine/messages/errors.hpp"

namespace tarnik::transcript {

// Temporary files are named prefix, 6 random letters or digits, suffix (26 bytes); clean-up removes
// strays of this form from an output folder.
inline constexpr std::string_view temporary_name_prefix = ".tarnik-import-";
inline constexpr std::string_view temporary_name_suffix = ".part";
inline constexpr std::size_t temporary_name_random_chars = 6;
// Names drawn for one file before temporary-file creation gives up.
inline constexpr std::size_t temporary_name_attempts = 65536;
// A file's bytes are written this many at a time, the stop looked at between two.
inline constexpr std::size_t write_chunk_bytes = std::size_t{4} << 20;

struct FileToWrite {
  std::string name;  // one file name in the folder, as pick_output_names gives it
  std::span<const std::uint8_t> bytes;
  std::string sha256;  // of the bytes, in lowercase hexadecimal, when the caller has it; else taken here
};

// The three final paths (folder joined with each name), the identities the files had as they were
// placed and their bytes' SHA-256 in lowercase hexadecimal, in the order text transcript, PDF
// transcript, manifest.
struct PlacedFiles {
  std::array<std::filesystem::path, 3> paths;
  std::array<core::platform::FileIdentity, 3> identities;
  std::array<std::string, 3> sha256s;
};

// Where one call's placing is recorded, outside the folder. Each call that succeeds has reached
// stable storage before it answers.
class PlacingRecord {
 public:
  virtual ~PlacingRecord() = default;
  // Before the first temporary file is made, and again whenever a temporary name has to be drawn
  // anew: the folder and the temporary files' paths.
  virtual core::platform::FileResult begin(const std::filesystem::path& folder,
                                           const std::array<std::filesystem::path, 3>& temporaries) = 0;
  // Before the first placing: the final paths, and the identities and SHA-256s of the files to
  // stand there.
  virtual core::platform::FileResult complete(const PlacedFiles& finals) = 0;
  // The placing is over: the whole set stands and the folder is synced, or the call removed all it
  // had made and synced the folder. Not called when something made could not be removed, or the
  // removal not synced: the record then stays, for a later sweep to finish.
  virtual void clear() = 0;
};

// Writes the text transcript, PDF transcript and manifest and answers their paths and identities.
// WriteFailed carries the system's error of the step that failed (a record that could not be kept
// fails the call the same way, before anything is made in the folder); an error in creating a
// temporary file also names the path concerned. A name that is not a single file name in the folder
// (empty, "." or "..", holding "/" or NUL) is refused with EINVAL before anything is written.
//
// `stop` is looked at before each file is made, between chunks of its bytes, after each sync and
// once more just before the record is completed: once it is set, what the call made is removed and
// it fails with MessagesError::stopped(). After the record is complete the placings (a few system
// calls) go through whatever the stop says. Without a `record` nothing outside the folder knows of
// the call: only for callers that sweep the folder themselves.
Expected<PlacedFiles, messages::MessagesError> write_no_clobber(
    const std::filesystem::path& folder, const std::array<FileToWrite, 3>& files,
    core::platform::FileSystem& file_system = core::platform::system_file_system(),
    const std::atomic<bool>* stop = nullptr, PlacingRecord* record = nullptr);

}  // namespace tarnik::transcript
