#include "app/app_folders.hpp"

#include "app/app_config.hpp"
#include "engine/core/platform/user_folders.hpp"

namespace tarnik::app {

Expected<std::filesystem::path, core::IoError> app_data_folder() {
  auto data = TRY(core::platform::user_data_folder());
  return data / kIdentifier;
}

}  // namespace tarnik::app
