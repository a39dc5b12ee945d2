// Whole trees made and copied: folders made one piece at a time below a folder that must already
// be there, and a copy that takes every entry by its own facts and never follows a link.
//
// Errors are std::error_code values of the system category (errno), or write_all's own, examined
// by name.
#pragma once

#include <filesystem>

#include "engine/core/platform/files.hpp"

namespace tarnik::core::platform {

// Makes the folders that `below` (a relative path; "." pieces are passed over) names under `base`,
// one piece at a time, and never `base` itself: that must be a folder already (else the error of
// looking it up, or ENOTDIR). A piece already there as a folder is taken as it is (another may have
// made it meanwhile); anything else there ends the work, with EEXIST at the last piece and ENOTDIR
// before it. The paths resolve as usual. Each folder is made through `files`.
FileResult create_folders_under(const std::filesystem::path& base, const std::filesystem::path& below,
                                FileSystem& files = system_file_system());

// Copies `from` to `to`, every entry by its own facts and relative to the open folder that holds
// it: a folder is made (or taken when one is there) and filled, a file's bytes are copied (emptying
// a file already there), and a link is made again as a link to the same target (replacing a file or
// link there), so no copy reaches through one. A link at a destination's place is never written
// through (ELOOP, or ENOTDIR where a folder is wanted). Anything else is opened without waiting and
// copied as what it reads. Both paths resolve as usual up to their last piece. The first failure
// ends the copy; what was copied stays.
FileResult copy_keeping_links(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tarnik::core::platform
