// Opening things outside the program: an address with the desktop's default handler, and a file
// shown in the file manager. Neither waits for what it started. Its own library
// (tarnik_platform_gio), so that only what needs GIO links it.
//
// Linux edition: the default handlers are GIO's; the file manager is asked over the session bus
// (org.freedesktop.FileManager1's ShowItems).
#pragma once

#include <filesystem>
#include <string>

#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"

namespace tarnik::core::platform {

// Launches the default handler of `address` (by its scheme, or a folder's type for a file address).
// Fails with GIO's text (an IoError of kind Other) when there is none or it cannot be started.
Expected<void, IoError> open_address(const std::string& address);

// Shows `file` selected in the file manager: asks the session bus's file manager (ShowItems) on a
// thread of its own, which opens the file's folder with the default handler instead when that call
// fails. Without a session bus, or without a file manager on it (none runs and the bus starts none),
// the folder is opened at once. Fails with the system's text when the file's address cannot be made
// or the folder, opened at once, cannot be opened (no application for folders, say).
Expected<void, IoError> show_in_file_manager(const std::filesystem::path& file);

}  // namespace tarnik::core::platform
