// The engine settings the device side reads. The application's setup makes them once; nothing
// changes them afterwards.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tarnik::device {

// Which installers the clean-up looks for, and whether a missing device service is reported.
enum class InstallerKind : std::uint8_t {
  Dmg = 0,      // ".dmg" files
  Windows = 1,  // ".exe" and ".msi" files; the watcher also reports a missing device service
  None = 2,     // no installer search
};

struct EngineConfig {
  // The pause between two passes of the device watch.
  std::chrono::steady_clock::duration watch_interval = std::chrono::seconds(1);
  // Where usbmuxd listens over TCP; unset, its local socket is used.
  std::optional<asio::ip::tcp::endpoint> usbmuxd_address;
  InstallerKind installer_kind = InstallerKind::Dmg;
  // Copied into every reading: only when on, and the phone does not encrypt its backups, may a
  // reading stop as soon as every kept database has arrived whole.
  bool early_stop = false;
};

}  // namespace tarnik::device
