// Partial output files: what the no-clobber writing leaves in an output folder when it is cut off
// before a file gets its final name. Their names begin with temporary_name_prefix and end with
// temporary_name_suffix (no_clobber.hpp), compared byte for byte.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/core/platform/files.hpp"

namespace tarnik::transcript {

// Whether an entry's name (invalid UTF-8 read as U+FFFD) is a partial file's.
bool is_partial_file_name(std::string_view name);

// The full paths of the folder's partial files, in the order the folder lists them. A folder that
// does not exist gives an empty list; any other failure to open it or to read an entry fails.
Expected<std::vector<std::filesystem::path>, std::error_code> list_partial_files(const std::filesystem::path& folder);

struct PartialFilesRemoval {
  bool found = false;     // at least one partial file was listed that is not held
  bool all_gone = false;  // every listed one not held was deleted or was already gone
  bool held = false;      // at least one listed one is held
  bool operator==(const PartialFilesRemoval&) const = default;
};

// Whether a partial file listed (its full path) belongs to something that finishes it itself: it is
// then neither deleted nor counted.
using PartialFileHeld = std::function<bool(const std::filesystem::path&)>;

// Deletes every partial file of the folder that is not `held` through `files`, trying each, then
// syncs the folder so that none comes back after a crash; a sync that fails leaves all_gone false.
// A folder that cannot be listed gives found and all_gone false.
PartialFilesRemoval remove_partial_files(core::platform::FileSystem& files, const std::filesystem::path& folder,
                                         const PartialFileHeld& held = {});

}  // namespace tarnik::transcript
