// The work of the 25 commands. Each reads its arguments in the order it lists them (a refusal ends
// the call with the reader's sentence before anything else happens), does its work and gives an
// Answer: the result's JSON text, or the one sentence the call is rejected with. Immediate commands
// run on the main thread; task commands run on the shell's runtime and wait there for their Session
// step, which runs on the engine runtime.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_arguments.hpp"
#include "app/command_error.hpp"
#include "app/theme.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/platform/files.hpp"
#include "engine/session/session.hpp"

namespace tarnik::app {

class App;

using Answer = Expected<std::string, CommandError>;
using ImmediateCommand = Answer (*)(const ArgumentReader& read, App& app);
using TaskCommand = core::async::Task<Answer> (*)(const ArgumentReader& read, App& app);

namespace commands {

// Reading (the estimate, a reading and its progress, the backup password).
core::async::Task<Answer> preflight(const ArgumentReader& read, App& app);
core::async::Task<Answer> start_reading(const ArgumentReader& read, App& app);
core::async::Task<Answer> check_password(const ArgumentReader& read, App& app);
core::async::Task<Answer> stop_reading(const ArgumentReader& read, App& app);

// The phone on the cable. Neither passes an engine failure on.
core::async::Task<Answer> device_status(const ArgumentReader& read, App& app);
core::async::Task<Answer> watch_device(const ArgumentReader& read, App& app);

// Conversations of the open copy.
core::async::Task<Answer> list_conversations(const ArgumentReader& read, App& app);
core::async::Task<Answer> export_conversation(const ArgumentReader& read, App& app);
core::async::Task<Answer> save_files(const ArgumentReader& read, App& app);

// The kept copy.
core::async::Task<Answer> kept_copy(const ArgumentReader& read, App& app);
core::async::Task<Answer> keep_copy(const ArgumentReader& read, App& app);
core::async::Task<Answer> unkeep_copy(const ArgumentReader& read, App& app);
core::async::Task<Answer> open_kept_copy(const ArgumentReader& read, App& app);
core::async::Task<Answer> remove_kept_copy(const ArgumentReader& read, App& app);

// The start and the end of a run. None of the three passes an engine failure on.
core::async::Task<Answer> recover_leftovers(const ArgumentReader& read, App& app);
core::async::Task<Answer> clean_up_plan(const ArgumentReader& read, App& app);
core::async::Task<Answer> clean_up(const ArgumentReader& read, App& app);

// Ends the application: never rejects.
core::async::Task<Answer> quit(const ArgumentReader& read, App& app);

// Immediate: the theme, the close guard, links and the folder.
Answer theme(const ArgumentReader& read, App& app);
Answer set_theme(const ArgumentReader& read, App& app);
Answer set_close_guard(const ArgumentReader& read, App& app);
Answer open_link(const ArgumentReader& read, App& app);
Answer open_tarnik(const ArgumentReader& read, App& app);
Answer open_apple_devices_store(const ArgumentReader& read, App& app);
Answer show_in_folder(const ArgumentReader& read, App& app);

}  // namespace commands

// Colours the main window for the saved choice when there is one, else for `system`; nothing when
// neither gives a theme or there is no main window.
void recolor_window(App& app, std::optional<Theme> system);

// The copies of save_files: the last export's three files read whole and written into `folder`
// under names that replace nothing. NotReady when nothing was made; "a file made earlier is no
// longer there" when one cannot be read (nothing is written then); "the files could not be saved
// there" when no names are free or the writing fails. The copy is one of the Session's copies under
// way while it runs: once they are stopped it writes nothing further, removes what it had placed
// and fails with SessionEnded, as it does when they were stopped before it began.
Expected<std::vector<std::filesystem::path>, session::SessionError> copy_saved_files(
    session::SessionShared& shared, const std::filesystem::path& folder,
    core::platform::FileSystem& files = core::platform::system_file_system());
// The last component of each path, bytes that are not UTF-8 replaced by U+FFFD; a path without one
// is skipped.
std::vector<std::string> file_names(const std::vector<std::filesystem::path>& paths);

}  // namespace tarnik::app
