/*
 * Joins the app data folder's path and shortens folders for display by comparing path text, so
 * links are not resolved.
 */
#include "app/app_folders.hpp"

#include "app/app_config.hpp"
#include "engine/core/platform/user_folders.hpp"

namespace tarnik::app {

Expected<std::filesystem::path, core::IoError> app_data_folder() {
  auto data = TRY(core::platform::user_data_folder());
  return data / kIdentifier;
}

std::string folder_from_home(const std::filesystem::path& folder, const std::filesystem::path& home) {
  const std::filesystem::path inside = folder.lexically_normal().lexically_relative(home.lexically_normal());
  // Home "/home/a" and folder "/data" give "../../data", so the whole path is returned.
  if (home.empty() || inside.empty() || inside == "." || *inside.begin() == "..") return folder.string();
  return "~/" + inside.string();
}

}  // namespace tarnik::app
