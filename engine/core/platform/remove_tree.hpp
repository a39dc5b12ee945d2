// Removing a tree without ever following a symbolic link.
#pragma once

#include <filesystem>

#include "engine/core/platform/files.hpp"

namespace tarnik::core::platform {

// Removes the last piece of `path` ("a/b/" names "b") and, when it is a folder, everything inside it
// first. A link (to a file or a folder, dangling or not) is removed itself and never followed, at any
// depth: each folder of the tree is opened relative to the one holding it, refusing links, and its
// entries are removed relative to it. Entries that vanish meanwhile are passed over. Removal goes on
// past a failed entry, so as much as possible goes; the first failure is returned (the tree then
// stays, partly emptied). ENOENT when nothing has the name. Each level of the tree holds one
// descriptor open while it is emptied. The folders above the last piece are resolved as usual.
FileResult remove_tree(const std::filesystem::path& path);

}  // namespace tarnik::core::platform
