// The seven immediate commands: the theme, the close guard, the links and the folder of the last
// export. They run on the main thread and answer before the dispatcher returns.

#include "app/app.hpp"
#include "app/app_folders.hpp"
#include "app/commands.hpp"
#include "app/instance_lock.hpp"
#include "app/links.hpp"
#include "engine/core/platform/files.hpp"
#include "engine/core/platform/gio/opener.hpp"
#include "engine/core/platform/paths.hpp"

namespace tarnik::app {

namespace {

inline constexpr char kLinkNotOffered[] = "that link is not offered";
inline constexpr char kNothingMade[] = "nothing has been made yet";

// The app data folder setup found, or found afresh.
Expected<std::filesystem::path, core::IoError> resolved_app_data(App& app) {
  // An empty path in the state means setup stored none, so the folder is looked up again on each
  // call and the result is not kept.
  if (!app.state().app_data.empty()) return app.state().app_data;
  return app_data_folder();
}

std::string_view theme_word(Theme theme) { return theme == Theme::Dark ? "dark" : "light"; }

// The theme file holds exactly the word, without a line break. Failures are ignored.
void save_theme(const std::filesystem::path& app_data, Theme theme) {
  (void)core::platform::make_folders(app_data, 0700);
  // A file that cannot be created ends the save here, and the caller is told nothing.
  auto file = core::platform::create_for_writing(app_paths(app_data).theme);
  if (!file) return;
  const std::string_view word = theme_word(theme);
  (void)core::platform::write_all(file->get(), {reinterpret_cast<const std::uint8_t*>(word.data()), word.size()});
}

}  // namespace

// A saved choice wins over the system's theme. With neither, the window keeps the background it
// has.
void recolor_window(App& app, std::optional<Theme> system) {
  // The optional is copied out, so the lock is held for this statement alone and not during the
  // window call.
  std::optional<Theme> theme = *app.state().saved_theme.lock();
  if (!theme) theme = system;
  if (!theme) return;
  // A shell without a window, such as the headless one, gives null here.
  if (auto window = app.shell().main_window()) window->set_background(background_of(*theme));
}

namespace commands {

// Reads the theme file rather than the state's saved_theme. A folder that cannot be found and a
// file that gives no theme both answer null, never an error.
Answer theme(const ArgumentReader&, App& app) {
  auto app_data = resolved_app_data(app);
  if (!app_data) return "null";
  const auto saved = read_saved_theme(app_paths(*app_data).theme);
  if (!saved) return "null";
  return saved == Theme::Dark ? "\"dark\"" : "\"light\"";
}

// The choice takes effect in memory first, then on the window, then in the file, so a failed save
// still leaves the new theme in force for this run.
Answer set_theme(const ArgumentReader& read, App& app) {
  const std::string mode = TRY(read.text("mode"));
  const auto choice = parse_theme(mode);
  // An unknown word changes nothing and answers null, just as a successful change does.
  if (!choice) return "null";
  *app.state().saved_theme.lock() = *choice;
  if (auto window = app.shell().main_window()) window->set_theme(*choice);
  if (auto app_data = resolved_app_data(app)) save_theme(*app_data, *choice);
  return "null";
}

Answer set_close_guard(const ArgumentReader& read, App& app) {
  const bool on = TRY(read.boolean("on"));
  app.state().close_guard.store(on, std::memory_order_seq_cst);
  return "null";
}

Answer open_link(const ArgumentReader& read, App&) {
  const std::string name = TRY(read.text("name"));
  const auto address = link_address(name);
  // The page picks a name from the table and cannot pass an address of its own, so an unknown name
  // stops here.
  if (!address) return unexpected(CommandError::refused(kLinkNotOffered));
  TRY_VOID(core::platform::open_address(*address));
  return "null";
}

Answer open_tarnik(const ArgumentReader&, App&) {
  // The dereference is unchecked: it relies on link_address keeping its entry for "web".
  TRY_VOID(core::platform::open_address(*link_address("web")));
  return "null";
}

Answer open_apple_devices_store(const ArgumentReader&, App&) {
  // A failure of the store's own scheme is dropped and the web page tried instead, so the caller
  // sees only the second failure.
  if (core::platform::open_address(store_scheme_address())) return "null";
  TRY_VOID(core::platform::open_address(store_web_address()));
  return "null";
}

Answer show_in_folder(const ArgumentReader&, App& app) {
  std::optional<std::filesystem::path> transcript;
  // The session is optional, so it is tested before its exports are read.
  if (app.state().session) {
    auto last = session::last_export(*app.state().session->shared());
    if (last && !last->text.empty()) transcript = last->text;
  }
  // No session, no export and an export with an empty transcript path all end in this refusal.
  if (!transcript) return unexpected(CommandError::refused(kNothingMade));
  TRY_VOID(core::platform::show_in_file_manager(*transcript));
  return "null";
}

}  // namespace commands

}  // namespace tarnik::app
