// The names of an export's three files: a base name that every common file system accepts, made
// from the conversation's title, and the first numbered variant of the three names under which none
// of them exists yet in a folder.
//
// For a base B and a suffix S (empty, else " (2)" to " (999)") the names are B S ".txt",
// B S " transcript.pdf" and B S " manifest.json".
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "engine/core/expected.hpp"
#include "engine/messages/errors.hpp"

namespace tarnik::transcript {

// Longest base name in bytes: with " (999)" and " transcript.pdf" added it still fits the 255-byte
// limit on a file name.
inline constexpr std::size_t max_base_name_bytes = 255 - 6 - 15;

// The title as a base name: " * : < > ? |, control characters, bidirectional embedding, override
// and isolate controls (U+202A-U+202E, U+2066-U+2069) and invisible format characters (U+061C,
// U+200B, U+200E, U+200F, U+2060, U+FEFF) dropped, slash and backslash made
// hyphens, white space runs made single spaces, at most 80 characters and max_base_name_bytes bytes,
// no leading or trailing spaces and full stops. A name Windows keeps for a device (CON, PRN, AUX,
// NUL, COM0-9 or LPT0-9 before any full stop, in any case) gets " conversation" after it; nothing
// left gives "Conversation". Invalid UTF-8 reads as U+FFFD.
std::string safe_file_name(std::string_view title);

// The text transcript, PDF transcript and manifest names, in that order, of the first variant whose
// three paths in `folder` are all free and none of whose names is among `unavailable` (names that
// whoever asks keeps for files of its own elsewhere). A path is taken when its status can be read,
// following symbolic links: a dangling link is free, and so is a path whose status query fails.
// Creates nothing. FolderUnusable when all 999 variants have a taken path or name.
Expected<std::array<std::string, 3>, messages::MessagesError> pick_output_names(
    const std::filesystem::path& folder, std::string_view base, const std::set<std::string>& unavailable = {});

}  // namespace tarnik::transcript
