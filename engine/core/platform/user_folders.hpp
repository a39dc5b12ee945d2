// The user's own folders on this system, and the mark that leaves a folder out of backups. The
// desktop's Downloads folder needs GLib: it is in gio/downloads_folder.hpp.
//
// Linux edition: the home folder is $HOME, else the user database's; the data folder is the XDG
// data folder; the backup mark is the "user.xdg.robots.backup" extended attribute.
#pragma once

#include <filesystem>

#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"

namespace tarnik::core::platform {

// $HOME when set and not empty, else the current user's home folder from the user database (not
// found: "the home folder cannot be found").
Expected<std::filesystem::path, core::IoError> home_folder();
// $XDG_DATA_HOME when it is an absolute path, else the home folder's ".local/share".
Expected<std::filesystem::path, core::IoError> user_data_folder();
// Marks `folder` to be left out of backups ("user.xdg.robots.backup" set to "false"). Best effort:
// every failure is ignored.
void leave_out_of_backups(const std::filesystem::path& folder);

}  // namespace tarnik::core::platform
