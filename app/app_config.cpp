/*
 * Assembles the AppContext from literals and the caller's page-file table, either directly or on a
 * short-lived thread with a larger stack. One command table feeds both the grant and the
 * permission catalogue, so the two hold the same names. The context borrows its icon and page
 * files instead of copying them. A failure to start or join the thread aborts the program.
 */
#include "app/app_config.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace tarnik::app {

namespace {

// The order here carries over to the grant and the catalogue. The size is written out here and in
// command_names: a name too many does not compile, but one too few leaves an empty entry at the
// end.
constexpr std::array<std::string_view, 25> kCommands = {
    "check_password", "clean_up",        "clean_up_plan",  "device_status", "export_conversation",
    "keep_copy",      "kept_copy",       "list_conversations", "open_apple_devices_store", "open_kept_copy",
    "open_link",      "open_tarnik",     "preflight",      "quit",          "recover_leftovers",
    "remove_kept_copy", "save_files",    "set_close_guard", "set_theme",    "show_in_folder",
    "start_reading",  "stop_reading",    "theme",          "unkeep_copy",   "watch_device",
};

// The window icon: a rounded square in the page's dark colour with a light bar across its middle.
constexpr Icon make_icon() {
  Icon icon{};
  for (unsigned y = 0; y < kIconSide; ++y) {
    for (unsigned x = 0; x < kIconSide; ++x) {
      // Distances from the middle, counted so that both halves match: x 15 and 16 give 0, x 0 and
      // 31 give 15.
      const unsigned dx = x < 16 ? 15 - x : x - 16, dy = y < 16 ? 15 - y : y - 16;
      // Cuts the corners to a radius of 4: dx 15, dy 12 gives 16 + 1 = 17 and is cut, dx 14, dy 13
      // gives 9 + 4 = 13 and stays. Testing against 11 first keeps the unsigned subtractions from
      // wrapping.
      const bool corner = dx > 11 && dy > 11 && (dx - 11) * (dx - 11) + (dy - 11) * (dy - 11) > 16;
      const bool bar = y >= 14 && y <= 17 && x >= 8 && x <= 23;
      std::uint8_t* p = &icon[(y * kIconSide + x) * 4];
      if (corner) continue;  // transparent
      p[0] = bar ? 247 : 14;
      p[1] = bar ? 243 : 12;
      p[2] = bar ? 239 : 10;
      p[3] = 255;
    }
  }
  return icon;
}
constexpr Icon kIcon = make_icon();

WindowSettings main_window() {
  WindowSettings w;
  w.label = "main";
  w.page = "index.html";
  w.title = kProductName;
  w.inner_size = {1000, 720};
  w.min_size = {900, 640};
  return w;
}

std::string hyphenated(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

}  // namespace

const std::array<std::string_view, 25>& command_names() { return kCommands; }

// Names are compared whole, with no patterns, and a name on neither list is refused; an empty
// window list refuses every call.
bool CommandPermissions::allows(std::string_view command, std::string_view window, bool local_page) const {
  if (!local_page && local_page_only) return false;
  bool window_matches = false;
  for (const auto& w : windows) window_matches = window_matches || w == window;
  if (!window_matches) return false;
  for (const auto& c : commands)
    if (c == command) return true;
  for (const auto& c : window_operations)
    if (c == command) return true;
  return false;
}

// The pointer leads into `windows`, so it lasts only while that vector is unchanged.
const WindowSettings* AppContext::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

AppContext build_app_context(std::span<const PageFile> files) {
  AppContext context;
  // The three numbers repeat kVersion by hand; change both together.
  context.identity = {kProductName, kVersion, {1, 0, 7}, kIdentifier};
  context.windows.push_back(main_window());
  context.security.content_security_policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
  context.security.capabilities = {"main"};
  context.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                          "icons/icon.ico"};
  context.bundle.minimum_system_version = "10.13";

  context.permissions.capability = "main";
  context.permissions.windows = {"main"};
  for (auto name : kCommands) context.permissions.commands.emplace_back(name);
  context.permissions.window_operations = {"drag-window", "toggle-maximized"};
  // The command at index i gets entries 2i (allow) and 2i + 1 (deny), so 25 commands make 50.
  for (auto name : kCommands) {
    context.catalogue.push_back({"allow-" + hyphenated(name), std::string(name), true});
    context.catalogue.push_back({"deny-" + hyphenated(name), std::string(name), false});
  }

  context.package = {"tarnik-import", kVersion, "Tarnik Import: brings iPhone messages into Tarnik over the cable",
                     {"Tarnik"}};
  context.icon = &kIcon;
  // Only the span is copied, so the caller's table must outlive the context.
  context.assets.files = files;
  for (auto digest : embedded_script_digests()) context.assets.script_digests.emplace_back(digest);
  return context;
}

namespace {

struct Builder {
  std::span<const PageFile> files;
  std::optional<AppContext> context;
};

void* run_context_builder(void* arg) {
  auto* builder = static_cast<Builder*>(arg);
  builder->context.emplace(build_app_context(builder->files));
  return nullptr;
}

[[noreturn]] void cannot_build(const char* what, int error) {
  std::fprintf(stderr, "Tarnik Import: the application context could not be built (%s: error %d)\n", what, error);
  std::abort();
}

}  // namespace

AppContext build_app_context_on_startup_thread(std::span<const PageFile> files) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  Builder builder{files, std::nullopt};
  pthread_attr_t attributes;
  if (int e = pthread_attr_init(&attributes)) cannot_build("thread attributes", e);
  if (int e = pthread_attr_setstacksize(&attributes, kStack)) cannot_build("stack size", e);
  pthread_t thread;
  int started = pthread_create(&thread, &attributes, run_context_builder, &builder);
  pthread_attr_destroy(&attributes);
  if (started) cannot_build("start-up thread", started);
  // The thread writes into this function's local builder, so the function must not return before
  // the join; the join also makes the finished context visible here.
  if (int e = pthread_join(thread, nullptr)) cannot_build("joining the start-up thread", e);
  if (!builder.context) cannot_build("start-up thread", 0);
  return std::move(*builder.context);
}

}  // namespace tarnik::app
