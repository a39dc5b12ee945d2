// The user's Downloads folder as the desktop names it: its own library with the opener
// (tarnik_platform_gio), so that only what needs GLib links it.
//
// Linux edition: the XDG download folder of the user's folder settings, through GLib.
#pragma once

#include <filesystem>

#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"

namespace tarnik::core::platform {

// The XDG download folder of the user's folder settings, else the home folder's "Downloads".
Expected<std::filesystem::path, core::IoError> downloads_folder();

}  // namespace tarnik::core::platform
