// The backup message loop: the host's side of a backup once the phone has the "Backup" request. The
// phone treats the host as a file system and sends one request after another (upload these files,
// send me those, list, move, remove, copy, make a folder, how much space is free); the loop carries
// out each through a BackupDelegate under one backup folder, streams file contents both ways,
// answers every request with a status response and reports progress, until the phone's final
// "DLMessageProcessMessage" or "DLMessageDisconnect". It decides nothing about what is kept.
//
// Status codes: 0 success; -1 a failed, malformed or unknown request ("Operation not supported" for
// an unknown one); -6 a requested file that does not exist; -13 "Multi status", a download in which
// some file failed.
//
// Every path the phone names is joined under the backup folder with join_device_path, which keeps
// only plain components. A path holding a NUL byte would name another file once it reaches the
// system, so it never reaches the delegate: a request naming one is answered as a failed request of
// its kind, and an upload naming one ends the loop with UnexpectedResponse. Upload names longer than
// kMaxUploadName bytes end the loop the same way, before they are read, and file contents pass to
// the writer in pieces of at most kRawPiece bytes, so what a phone announces never sizes a buffer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/plist/value.hpp"
#include "engine/device-link/backup_delegate.hpp"
#include "engine/device-link/device_link.hpp"

namespace tarnik::link {

inline constexpr std::uint32_t kMaxUploadName = 65'536;
inline constexpr std::size_t kDownloadBuffer = 32'768;

// The codes of the records of both file streams (backup_loop.cpp lays the streams out).
inline constexpr std::uint8_t kDataRecord = 0x0C;   // the next part of the file's content
inline constexpr std::uint8_t kEndRecord = 0x00;    // the file's normal end
inline constexpr std::uint8_t kErrorRecord = 0x06;  // the sender's error, its text following

// Asks the phone for a backup and serves it. The source is `source_identifier`, else the connection's
// UDID (neither: InvalidHostID before anything is sent). Gives the dictionary of the phone's final
// "DLMessageProcessMessage", or nothing when it ended otherwise.
Task<Expected<std::optional<core::plist::Dictionary>, LinkError>> request_backup(
    MobileBackup2Client& client, std::filesystem::path backup_folder, std::optional<std::string> source_identifier,
    std::optional<core::plist::Dictionary> options, BackupDelegate& delegate);

// Serves the phone's requests until it ends the backup; see above.
Task<Expected<std::optional<core::plist::Dictionary>, LinkError>> process_backup_messages(
    DeviceConnection& connection, std::filesystem::path backup_folder, BackupDelegate& delegate);

// The root followed by the device path's plain components only: a leading "/", "." and ".." are
// dropped, so the result never leaves the root. An empty device path gives the root.
std::filesystem::path join_device_path(const std::filesystem::path& root, std::string_view device_path);

}  // namespace tarnik::link
