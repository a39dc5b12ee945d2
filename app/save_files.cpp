// save_files: copies of the last export's three files in a folder the user picks, under names that
// replace nothing. The copies are the user's: the Session keeps no list of them; it only counts a
// copy while it runs, so that the program's end stops it and waits for it, and keeps the placing
// record that lasts while the files are placed.
#include <glib.h>

#include "app/command_steps.hpp"
#include "app/page_json.hpp"
#include "app/shell.hpp"
#include "engine/core/async/blocking.hpp"
#include "engine/core/platform/files.hpp"
#include "engine/core/utf8.hpp"
#include "engine/session/copies.hpp"
#include "engine/session/placing_records.hpp"
#include "engine/transcript/no_clobber.hpp"
#include "engine/transcript/output_names.hpp"

namespace tarnik::app {

namespace {

inline constexpr char kWindowGone[] = "the window has gone";
inline constexpr char kFileGone[] = "a file made earlier is no longer there";
inline constexpr char kNotSaved[] = "the files could not be saved there";

// The whole file as it is now; none when it cannot be opened or read, or once `stop` is set.
std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path, const std::atomic<bool>& stop) {
  auto file = core::platform::open_for_reading(path);
  if (!file) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (;;) {
    if (stop.load()) return std::nullopt;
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

Expected<std::vector<std::filesystem::path>, session::SessionError> copy_saved_files(
    session::SessionShared& shared, const std::filesystem::path& folder, core::platform::FileSystem& files) {
  std::optional<session::MadeExport> last = session::last_export(shared);
  if (!last || last->text.empty() || last->pdf.empty() || last->manifest.empty())
    return unexpected(session::SessionError::not_ready());
  // Counted from here to its end, so that the program's end can stop it and wait for it.
  if (!session::begin_copy(shared)) return unexpected(session::SessionError::session_ended());
  const struct Counted {
    session::SessionShared& shared;
    ~Counted() { session::end_copy(shared); }
  } counted{shared};
  const std::atomic<bool>& stop = shared.copies_stop;
  // What a failure means once the copies are stopped: the end of the program cut the copy short.
  auto failed = [&stop](const char* sentence) {
    return unexpected(stop.load() ? session::SessionError::session_ended() : session::SessionError::other(sentence));
  };

  std::array<std::vector<std::uint8_t>, 3> bytes;
  const std::array<const std::filesystem::path*, 3> made = {&last->text, &last->pdf, &last->manifest};
  for (std::size_t i = 0; i < 3; ++i) {
    auto read = read_whole(*made[i], stop);
    if (!read) return failed(kFileGone);
    bytes[i] = std::move(*read);
  }
  // A name an unfinished record names is not free: a later sweep would take a file with its bytes
  // for that record's.
  auto names = transcript::pick_output_names(folder, last->base_name, session::names_in_records(shared));
  if (!names) return failed(kNotSaved);
  session::WorkAreaRecord record(shared, session::PlacingKind::copy);
  auto written = transcript::write_no_clobber(folder,
                                              {transcript::FileToWrite{(*names)[0], bytes[0]},
                                               transcript::FileToWrite{(*names)[1], bytes[1]},
                                               transcript::FileToWrite{(*names)[2], bytes[2]}},
                                              files, &stop, &record);
  if (!written) return failed(kNotSaved);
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
  if (!app.shell().main_window()) co_return unexpected(CommandError::refused(kWindowGone));
  // One save at a time, from its picker to the end of its copy. The others wait here for their turn
  // on no thread: a picker holds a thread of the blocking pool while it waits for the user, and
  // copies into one folder would take the same free names.
  co_await app.state().save_turn.enter();
  const session::GateHold turn(app.state().save_turn);
  // The program ended while it waited: no picker is shown after the end.
  if (app.state().session && session::copies_stopped(*app.state().session->shared()))
    co_return unexpected(session::SessionError::session_ended());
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
