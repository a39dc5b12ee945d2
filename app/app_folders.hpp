// Where the application keeps its files on this system (Linux edition): the home folder, the app
// data folder under the XDG data folder, the Downloads folder, and the mark that leaves a folder out
// of backups.
#pragma once

#include <filesystem>

#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"

namespace tarnik::app {

// $HOME when set and not empty, else the current user's home folder from the user database.
Expected<std::filesystem::path, core::IoError> home_folder();
// $XDG_DATA_HOME (when it is an absolute path) or the home folder's ".local/share", joined with the
// application's identifier.
Expected<std::filesystem::path, core::IoError> app_data_folder();
// The XDG download folder of the user's folder settings, else the home folder's "Downloads".
Expected<std::filesystem::path, core::IoError> downloads_folder();
// Marks `folder` to be left out of backups ("user.xdg.robots.backup" set to "false"). Best effort:
// every failure is ignored.
void leave_out_of_backups(const std::filesystem::path& folder);

}  // namespace tarnik::app
