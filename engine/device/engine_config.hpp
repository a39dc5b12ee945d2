// The engine settings. The application's setup makes them once; nothing changes them afterwards.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnik::device {

// Which installers the clean-up looks for, and whether a missing device service is reported.
enum class InstallerKind : std::uint8_t {
  Dmg = 0,      // ".dmg" files
  Windows = 1,  // ".exe" and ".msi" files; the watcher also reports a missing device service
  None = 2,     // no installer search
};

struct EngineConfig {
  // The work folder that holds the run folders: the app data folder's "work".
  std::filesystem::path work_dir;
  // The user's Downloads folder: where exports are written and partial output files swept.
  std::filesystem::path downloads;
  // The application's version, written into every manifest.
  std::string app_version = "1.0.7";
  // The saved light or dark choice, removed by the clean-up; unset, there is none to remove.
  std::optional<std::filesystem::path> theme_file;
  // The pause between two passes of the device watch.
  std::chrono::steady_clock::duration watch_interval = std::chrono::seconds(1);
  // Where usbmuxd listens over TCP; unset, its local socket is used.
  std::optional<asio::ip::tcp::endpoint> usbmuxd_address;
  // A local socket of usbmuxd's in place of the system's path (tests and the demo); used when no
  // TCP address is set.
  std::optional<std::string> usbmuxd_socket;
  // Argon2id costs of a kept copy's password lock: memory in KiB, passes, lanes.
  std::uint32_t lock_memory_kib = 262144;
  std::uint32_t lock_passes = 3;
  std::uint32_t lock_lanes = 1;
  InstallerKind installer_kind = InstallerKind::Dmg;
  // Copied into every reading: only when on, and the phone does not encrypt its backups, may a
  // reading stop as soon as every kept database has arrived whole.
  bool early_stop = false;
};

}  // namespace tarnik::device
