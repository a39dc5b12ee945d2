/*
 * Takes the download folder GLib reports and, when it reports none, builds one under the home
 * folder, without checking that either exists.
 */
#include <glib.h>

#include "engine/core/platform/gio/downloads_folder.hpp"
#include "engine/core/platform/user_folders.hpp"

namespace tarnik::core::platform {

Expected<std::filesystem::path, core::IoError> downloads_folder() {
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return std::filesystem::path(folder);
  auto home = TRY(home_folder());
  return home / "Downloads";
}

}  // namespace tarnik::core::platform
