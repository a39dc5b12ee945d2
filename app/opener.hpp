// Opening things outside the window (Linux edition): an address with the desktop's default handler
// through GIO, and a file shown in the file manager. Neither waits for what it started.
#pragma once

#include <filesystem>
#include <string>

#include "engine/core/expected.hpp"

namespace tarnik::app {

// Launches the default handler of `address` (by its scheme, or a folder's type for a file address).
// Fails with GIO's text when there is none or it cannot be started.
Expected<void, std::string> open_address(const std::string& address);

// Shows `file` selected in the file manager: asks the session bus's file manager (ShowItems) on a
// thread of its own, which opens the file's folder with the default handler instead when that call
// fails. Without a session bus the folder is opened at once. Fails with the system's text when the
// file's address cannot be made or, without a bus, the folder cannot be opened.
Expected<void, std::string> show_in_file_manager(const std::filesystem::path& file);

}  // namespace tarnik::app
