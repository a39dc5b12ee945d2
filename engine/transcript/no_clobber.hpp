// Writing an export's three files into a folder without ever replacing a file.
//
// Each file is written in full to a temporary file beside its final name and synced to stable
// storage, then given its final name by an exclusive rename; where the file system does not offer
// one, by a hard link; where it offers neither, by a rename over an empty placeholder that this call
// has just created exclusively under the final name. A file that exists under a final name is never
// touched: the call fails instead. On any failure the files this call already placed are removed,
// as is the temporary file of the failing step, so the folder holds all three files or none of
// them. Placed files keep the temporary file's permission bits, 0600. The folder is not synced.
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
#include "engine/messages/errors.hpp"

namespace tarnik::transcript {

// Temporary files are named prefix, 6 random letters or digits, suffix (26 bytes); clean-up removes
// strays of this form from an output folder.
inline constexpr std::string_view temporary_name_prefix = ".tarnik-import-";
inline constexpr std::string_view temporary_name_suffix = ".part";
inline constexpr std::size_t temporary_name_random_chars = 6;
// Names drawn before temporary-file creation gives up.
inline constexpr std::size_t temporary_name_attempts = 65536;

struct FileToWrite {
  std::string name;  // one file name in the folder, as pick_output_names gives it
  std::span<const std::uint8_t> bytes;
};

// Writes the text transcript, PDF transcript and manifest, in that order, and answers their paths
// (folder joined with each name) in the same order. WriteFailed carries the system's error of the
// step that failed; an error in creating a temporary file also names the path concerned. A name that
// is not a single file name in the folder (empty, "." or "..", holding "/" or NUL) is refused with
// EINVAL before anything is written. Once `stop` is set, no further file is begun: the files already
// placed are removed and the call fails with MessagesError::stopped().
Expected<std::array<std::filesystem::path, 3>, messages::MessagesError> write_no_clobber(
    const std::filesystem::path& folder, const std::array<FileToWrite, 3>& files,
    core::platform::FileSystem& file_system = core::platform::system_file_system(),
    const std::atomic<bool>* stop = nullptr);

}  // namespace tarnik::transcript
