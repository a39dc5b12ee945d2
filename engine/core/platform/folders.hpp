// Work inside an open folder that never follows a symbolic link at the name it acts on.
//
// Every name here is one plain piece ("a", never "a/b", "", "." or ".."; those are EINVAL) taken
// relative to an open folder descriptor. A link under that name is acted on itself: removing it
// removes the link, and nothing it points to is opened, changed or removed.
//
// Errors are std::error_code values of the system category (errno), examined by name.
#pragma once

#include <filesystem>
#include <string_view>

#include "engine/core/platform/files.hpp"

namespace tarnik::core::platform {

// Removes `name` in `folder` and, when it is a folder, everything inside it first. A link (to a
// file or a folder, dangling or not) is removed itself and never followed, at any depth: each
// folder of the tree is opened relative to the one holding it, refusing links, and its entries are
// removed relative to it. Entries that vanish meanwhile are passed over. Removal goes on past a
// failed entry, so as much as possible goes; the first failure is returned (the tree then stays,
// partly emptied). ENOENT when nothing has the name. Each level of the tree holds one descriptor
// open while it is emptied.
FileResult remove_tree(int folder, std::string_view name);
// The same for the last piece of `path` ("a/b/" names "b"), inside the folder that the rest of
// the path names; that rest is resolved as usual.
FileResult remove_tree(const std::filesystem::path& path);

}  // namespace tarnik::core::platform
