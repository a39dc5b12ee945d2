#include "app/app.hpp"

#include <cstdio>
#include <string>

#include "app/app_folders.hpp"
#include "app/commands.hpp"
#include "engine/core/platform/gio/downloads_folder.hpp"
#include "engine/core/platform/paths.hpp"
#include "engine/core/platform/user_folders.hpp"
#include "engine/session/copies.hpp"
#include "engine/session/device_status.hpp"
#include "engine/session/export_step.hpp"
#include "engine/session/leftovers.hpp"

namespace tarnik::app {

AppPaths app_paths(const std::filesystem::path& app_data) { return {app_data / "work", app_data / "theme"}; }

device::EngineConfig make_engine_config(const AppPaths& paths, const std::filesystem::path& downloads,
                                        const SetupOptions& options) {
  device::EngineConfig config;
  config.work_dir = paths.work;
  config.downloads = downloads;
  config.app_version = kVersion;
  config.theme_file = paths.theme;
  config.watch_interval = std::chrono::seconds(1);
  config.usbmuxd_address = options.usbmuxd_address;
  config.usbmuxd_socket = options.usbmuxd_socket;
  config.lock_memory_kib = 262144;
  config.lock_passes = 3;
  config.lock_lanes = 1;
  config.early_stop = false;
  // The Linux edition comes as no installer for the clean-up to find in Downloads: it looks for none.
  config.installer_kind = device::InstallerKind::None;
  return config;
}

namespace {

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

Expected<SetupEnd, core::IoError> App::setup() {
  const std::filesystem::path app_data = options_.app_data ? *options_.app_data : TRY(app_data_folder());
  state_.app_data = app_data;

  auto lock = take_instance_lock(app_data);
  if (std::holds_alternative<OtherInstance>(lock)) return SetupEnd::OtherInstance;
  if (auto* error = std::get_if<core::IoError>(&lock)) log_line(lock_given_up_line(*error));
  if (auto* taken = std::get_if<InstanceLockFile>(&lock)) *state_.instance_lock.lock() = std::move(*taken);

  const AppPaths paths = app_paths(app_data);
  const std::optional<Theme> theme = read_saved_theme(paths.theme);
  const std::filesystem::path downloads = options_.downloads ? *options_.downloads : TRY(core::platform::downloads_folder());
  auto config = make_engine_config(paths, downloads, options_);

  // The app data folder stays private even when the lock could not make it; the work folder inside
  // takes the usual mode.
  core::platform::FileSystem& files = core::platform::system_file_system();
  if (auto made = files.make_folders(app_data, 0700); !made)
    return unexpected(core::IoError::os_error(made.error().value()));
  if (auto made = files.make_folders(paths.work, 0777); !made)
    return unexpected(core::IoError::os_error(made.error().value()));
  core::platform::leave_out_of_backups(paths.work);
  try {
    // The Session builds the engine runtime and its shared state and starts the one device watch task.
    state_.session = std::make_unique<session::Session>(std::move(config));
  } catch (const std::exception& e) {
    return unexpected(core::IoError::other(std::string("the engine could not be started: ") + e.what()));
  }
  *state_.saved_theme.lock() = theme;

  const WindowSettings* window = context_.window("main");
  if (!window) return unexpected(core::IoError::not_found("the window settings \"main\" are missing"));
  TRY_VOID(shell_.create_main_window(*window, theme));
  if (!theme) {
    auto made = shell_.main_window();
    recolor_window(*this, made ? made->system_theme() : std::nullopt);
  }
  return SetupEnd::Ready;
}

std::optional<int> App::on_ready() {
  auto end = setup();
  if (!end) {
    log_line("Tarnik Import: setup failed: " + end.error().text());
    return 1;
  }
  if (*end == SetupEnd::OtherInstance) {
    shell_.show_notice(kNoticeTitle, kNoticeMessage);
    log_line(kOtherInstanceLine);
    return 0;
  }
  return std::nullopt;
}

void App::exit_event() {
  if (state_.session) {
    // An export or a copy under way ends first, taking what it had begun with it; then the kept
    // copy's key goes, and whatever is not kept leaves the work area. Copies run on the shell's
    // runtime, so they may still run once the Session has ended.
    session::stop_copies(*state_.session->shared());
    if (!state_.session->ended()) (void)session::stop_exports_and_wait(*state_.session->shared());
    (void)session::wait_for_copies(*state_.session->shared(), session::kCopiesStopLimit);
    session::forget_kept_key(*state_.session->shared());
    session::sweep_work_area(*state_.session->shared());
  }
  std::optional<InstanceLockFile> lock;
  std::swap(lock, *state_.instance_lock.lock());
  if (lock) release_instance_lock(std::move(*lock));
  if (!state_.app_data.empty()) (void)core::platform::remove_empty_folder(state_.app_data);  // only when empty
}

void App::exit() {
  if (state_.session) {
    state_.session->end();
    // The page's device channels are fed by tasks of the shell's runtime: letting the subscribers
    // go ends those tasks while that runtime still runs. With no engine task left, the exit event
    // then wipes the kept copy's key and sweeps the work area.
    session::drop_device_subscribers(*state_.session->shared());
  }
  exit_event();
}

}  // namespace tarnik::app
