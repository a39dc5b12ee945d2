// Where the application keeps its files on this system: the app data folder, the application's
// identifier in the user's data folder (core/platform/user_folders.hpp). The home and Downloads
// folders and the backup mark are the platform's.
#pragma once

#include <filesystem>
#include <string>

#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"

namespace tarnik::app {

// The user's data folder ($XDG_DATA_HOME when it is an absolute path, else the home folder's
// ".local/share") joined with the application's identifier.
Expected<std::filesystem::path, core::IoError> app_data_folder();

// `folder` as the page names it to the user: "~/" and the rest where it stands inside the home folder
// `home`, else its whole path.
std::string folder_from_home(const std::filesystem::path& folder, const std::filesystem::path& home);

}  // namespace tarnik::app
