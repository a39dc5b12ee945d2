// What the window shell needs to know about the application, fixed when the program is built: its
// identity, its one window, the page's security policy, the commands the page may call, the package
// information, the window icon and the page files. Nothing here is read from disk.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/page_assets.hpp"

namespace tarnik::app {

inline constexpr char kProductName[] = "Tarnik Import";
inline constexpr char kVersion[] = "1.0.7";
// Reverse-DNS identifier; it also names the app data folder.
inline constexpr char kIdentifier[] = "com.tarnik.import";

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;  // no pre-release or build part
  bool operator==(const SemanticVersion&) const = default;
};

struct Identity {
  std::string product_name;  // also the window title
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> authors;
};

struct Size {
  unsigned width = 0, height = 0;  // points
  bool operator==(const Size&) const = default;
};

enum class TitleBarStyle { Visible, Overlay };

struct WindowSettings {
  std::string label;
  std::string page;  // served as "/" + page
  std::string title;
  Size inner_size;
  Size min_size;
  bool has_max_size = false;
  bool centered = true;  // no position given
  bool created_at_start = false;  // the setup step creates it
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;
  bool visible = true, focused = true, focusable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_at_bottom = false, on_all_workspaces = false;
  bool protected_from_capture = false, left_out_of_taskbar = false;
  TitleBarStyle title_bar = TitleBarStyle::Overlay;
  bool hidden_title = true;
  bool first_click_only_activates = true;
  bool theme_fixed = false;         // follows the system until setup recolours it
  bool background_given = false;    // setup sets it from the theme

  // Its web view.
  bool private_web_view = true;  // nothing kept between runs
  bool shell_handles_file_drops = true;
  bool link_preview = true;
  bool general_autofill = true;
  bool zoom_keys = false;
  bool browser_extensions = false;
  bool https_for_app_page = false;
  bool scripts_disabled = false;
};

struct SecuritySettings {
  std::string content_security_policy;
  bool has_development_policy = false;
  bool freeze_script_prototypes = false;
  bool isolation_layer = false;  // the page calls the commands directly
  bool local_file_protocol = false;
  std::vector<std::string> capabilities;
};

// The grant: the commands the page may call, for windows whose label matches `windows`, from the
// local application page only.
struct CommandPermissions {
  std::string capability;
  std::vector<std::string> windows;
  bool local_page_only = true;
  std::vector<std::string> commands;          // the 25
  std::vector<std::string> window_operations; // the two of the shell itself
  // Whether a call of `command` from `window` showing the local page (or not) is allowed.
  bool allows(std::string_view command, std::string_view window, bool local_page) const;
};

// One entry of the permission catalogue: "allow-<command>" or "deny-<command>", the command's name
// with hyphens for underscores.
struct PermissionEntry {
  std::string identifier;
  std::string command;
  bool allow = true;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::string minimum_system_version;
};

inline constexpr unsigned kIconSide = 32;
using Icon = std::array<std::uint8_t, kIconSide * kIconSide * 4>;  // RGBA

struct PageAssets {
  std::span<const PageFile> files;
  std::vector<std::string> script_digests;  // added to the policy as script sources
  std::vector<std::string> index_inline_digests;  // the page has no inline script
};

struct AppContext {
  Identity identity;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  BundleSettings bundle;
  CommandPermissions permissions;
  std::vector<PermissionEntry> catalogue;
  PackageInfo package;
  const Icon* icon = nullptr;
  PageAssets assets;

  // The window settings labelled `label`; null when none is.
  const WindowSettings* window(std::string_view label) const;
};

// The 25 commands, in the grant's order.
const std::array<std::string_view, 25>& command_names();

// Builds the whole context from the compiled-in literals and the page-file table. Cannot fail.
AppContext build_app_context(std::span<const PageFile> files);
// Builds it on a thread of its own with an 8 MiB stack and waits for it. A thread that cannot be
// started stops the program.
AppContext build_app_context_on_startup_thread(std::span<const PageFile> files);

}  // namespace tarnik::app
