// save_files: copies of the last export's three files in a folder the user picks, under names that
// replace nothing. The copies are the user's: the Session keeps no list of them, only the placing
// record that lasts while they are placed.
#include <glib.h>

#include "app/command_steps.hpp"
#include "app/page_json.hpp"
#include "app/shell.hpp"
#include "engine/core/async/blocking.hpp"
#include "engine/core/platform/files.hpp"
#include "engine/core/utf8.hpp"
#include "engine/session/placing_records.hpp"
#include "engine/transcript/no_clobber.hpp"
#include "engine/transcript/output_names.hpp"

namespace tarnik::app {

namespace {

inline constexpr char kWindowGone[] = "the window has gone";
inline constexpr char kFileGone[] = "a file made earlier is no longer there";
inline constexpr char kNotSaved[] = "the files could not be saved there";

// The whole file as it is now; none when it cannot be opened or read.
std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  auto file = core::platform::open_for_reading(path);
  if (!file) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (;;) {
    auto got = core::platform::read_at(file->get(), bytes.size(), chunk);
    if (!got) return std::nullopt;
    if (*got == 0) return bytes;
    bytes.insert(bytes.end(), chunk, chunk + *got);
  }
}

// The folder's path as the system shows it to the user.
std::string display_text(const std::filesystem::path& folder) {
  std::unique_ptr<char, decltype(&g_free)> shown(g_filename_display_name(folder.c_str()), &g_free);
  return shown ? std::string(shown.get()) : folder.string();
}

}  // namespace

Expected<std::vector<std::filesystem::path>, session::SessionError> copy_saved_files(session::SessionShared& shared,
                                                                                     const std::filesystem::path& folder) {
  std::optional<session::MadeExport> last = session::last_export(shared);
  if (!last || last->text.empty() || last->pdf.empty() || last->manifest.empty())
    return unexpected(session::SessionError::not_ready());

  std::array<std::vector<std::uint8_t>, 3> bytes;
  const std::array<const std::filesystem::path*, 3> made = {&last->text, &last->pdf, &last->manifest};
  for (std::size_t i = 0; i < 3; ++i) {
    auto read = read_whole(*made[i]);
    if (!read) return unexpected(session::SessionError::other(kFileGone));
    bytes[i] = std::move(*read);
  }
  auto names = transcript::pick_output_names(folder, last->base_name);
  if (!names) return unexpected(session::SessionError::other(kNotSaved));
  session::WorkAreaRecord record(shared, session::PlacingKind::copy);
  auto written = transcript::write_no_clobber(folder,
                                              {transcript::FileToWrite{(*names)[0], bytes[0]},
                                               transcript::FileToWrite{(*names)[1], bytes[1]},
                                               transcript::FileToWrite{(*names)[2], bytes[2]}},
                                              *shared.files, nullptr, &record);
  if (!written) return unexpected(session::SessionError::other(kNotSaved));
  return std::vector<std::filesystem::path>(written->paths.begin(), written->paths.end());
}

std::vector<std::string> file_names(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> names;
  for (const auto& path : paths) {
    const auto name = path.filename();
    if (name.empty()) continue;
    names.push_back(core::utf8_lossy(name.native()));
  }
  return names;
}

namespace commands {

core::async::Task<Answer> save_files(const ArgumentReader&, App& app) {
  auto window = app.shell().main_window();
  if (!window) co_return unexpected(CommandError::refused(kWindowGone));
  auto pick = [window] { return window->pick_folder(); };
  auto picking = core::async::run_blocking(std::move(pick));
  auto picked = co_await std::move(picking);
  if (!picked) co_return unexpected(picked.error());
  if (!*picked) co_return unexpected(std::move(*picked).error());
  if (!**picked) co_return "null";
  const std::filesystem::path folder = ***picked;

  if (!app.state().session) co_return unexpected(session::SessionError::not_ready());
  auto copy = [shared = app.state().session->shared(), folder] { return copy_saved_files(*shared, folder); };
  auto copying = core::async::run_blocking(std::move(copy));
  auto copied = co_await std::move(copying);
  if (!copied) co_return unexpected(copied.error());
  if (!*copied) co_return unexpected(std::move(*copied).error());

  JsonWriter w;
  w.begin_object().key("folder").text(display_text(folder)).key("files").begin_array();
  for (const auto& name : file_names(**copied)) w.text(name);
  co_return w.end_array().end_object().take();
}

}  // namespace commands

}  // namespace tarnik::app
