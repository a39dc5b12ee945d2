/*
 * Turns a named call from the page into a run of the matching command and an answer. The name's
 * length picks a table, the name picks an entry in it, and the entry's kind decides the path: an
 * immediate command runs and answers before dispatch_command returns, while a task command is
 * spawned on the shell's task executor and answers when it ends. Both paths finish in answer(),
 * which resolves or rejects the call's reply. The tables are constants that last as long as the
 * program, so a spawned task can refer to its entry.
 */
#include "app/dispatcher.hpp"

#include <fmt/format.h>

#include <array>
#include <span>

#include "app/app.hpp"
#include "app/command_arguments.hpp"
#include "app/commands.hpp"
#include "engine/core/async/spawn.hpp"

namespace tarnik::app {

// Exactly one of the two pointers is set, and `kind` must agree with it: dispatch_command chooses
// the pointer by kind and calls it without a null check.
struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  ImmediateCommand immediate;  // set for an immediate command
  TaskCommand task;            // set for a task command
};

namespace {

using enum CommandKind;

// The commands grouped by the length of their names in bytes: a name is looked for only among those
// of its own length.
constexpr CommandEntry kLength4[] = {{"quit", Task, nullptr, commands::quit}};
constexpr CommandEntry kLength5[] = {{"theme", Immediate, commands::theme, nullptr}};
constexpr CommandEntry kLength8[] = {{"clean_up", Task, nullptr, commands::clean_up}};
constexpr CommandEntry kLength9[] = {
    {"preflight", Task, nullptr, commands::preflight},           {"open_link", Immediate, commands::open_link, nullptr},
    {"kept_copy", Task, nullptr, commands::kept_copy},           {"keep_copy", Task, nullptr, commands::keep_copy},
    {"set_theme", Immediate, commands::set_theme, nullptr},
};
constexpr CommandEntry kLength10[] = {{"save_files", Task, nullptr, commands::save_files}};
constexpr CommandEntry kLength11[] = {{"open_tarnik", Immediate, commands::open_tarnik, nullptr}, {"unkeep_copy", Task, nullptr, commands::unkeep_copy}};
constexpr CommandEntry kLength12[] = {{"watch_device", Task, nullptr, commands::watch_device},
                                      {"stop_reading", Task, nullptr, commands::stop_reading}};
constexpr CommandEntry kLength13[] = {{"device_status", Task, nullptr, commands::device_status},
                                      {"start_reading", Task, nullptr, commands::start_reading},
                                      {"clean_up_plan", Task, nullptr, commands::clean_up_plan}};
constexpr CommandEntry kLength14[] = {{"check_password", Task, nullptr, commands::check_password},
                                      {"show_in_folder", Immediate, commands::show_in_folder, nullptr},
                                      {"open_kept_copy", Task, nullptr, commands::open_kept_copy}};
constexpr CommandEntry kLength15[] = {{"set_close_guard", Immediate, commands::set_close_guard, nullptr}};
constexpr CommandEntry kLength16[] = {{"remove_kept_copy", Task, nullptr, commands::remove_kept_copy}};
constexpr CommandEntry kLength17[] = {{"recover_leftovers", Task, nullptr, commands::recover_leftovers}};
constexpr CommandEntry kLength18[] = {{"list_conversations", Task, nullptr, commands::list_conversations}};
constexpr CommandEntry kLength19[] = {{"export_conversation", Task, nullptr, commands::export_conversation}};
constexpr CommandEntry kLength24[] = {{"open_apple_devices_store", Immediate, commands::open_apple_devices_store, nullptr}};

// A new command goes in the table for its name's length, and a new length needs its own table and
// a case here. An entry in the wrong table still compiles but is never found: open_link has 9
// bytes, so in kLength10 no lookup would reach it.
std::span<const CommandEntry> commands_of_length(std::size_t length) {
  switch (length) {
    case 4: return kLength4;
    case 5: return kLength5;
    case 8: return kLength8;
    case 9: return kLength9;
    case 10: return kLength10;
    case 11: return kLength11;
    case 12: return kLength12;
    case 13: return kLength13;
    case 14: return kLength14;
    case 15: return kLength15;
    case 16: return kLength16;
    case 17: return kLength17;
    case 18: return kLength18;
    case 19: return kLength19;
    case 24: return kLength24;
    default: return {};
  }
}

void answer(Reply& reply, Answer result) {
  if (result) reply.resolve(std::move(*result));
  else reply.reject(std::move(result).error().text());
}

// The task owns the call, so the reader's arguments live as long as the command runs.
core::async::Task<void> command_task(const CommandEntry& entry, CommandCall call, App& app) {
  const ArgumentReader reader(entry.name, call.arguments, app.shell());
  auto work = entry.task(reader, app);
  // The reply is reached through `call`, which the coroutine's frame holds until the command has
  // finished.
  answer(*call.reply, co_await std::move(work));
}

}  // namespace

// The match is exact: "Theme" selects kLength5, differs from "theme" and gives null, as does a
// three-byte name, whose span is empty.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : commands_of_length(name.size()))
    if (entry.name == name) return &entry;
  return nullptr;
}

std::string_view command_name(const CommandEntry& entry) { return entry.name; }
CommandKind command_kind(const CommandEntry& entry) { return entry.kind; }

// False means no such command and a reply left untouched, so the caller still has to answer it.
// True means the call was taken up, not that it succeeded: a refused argument is reported through
// the reply.
bool dispatch_command(CommandCall call, App& app) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;
  if (entry->kind == Immediate) {
    const ArgumentReader reader(entry->name, call.arguments, app.shell());
    answer(*call.reply, entry->immediate(reader, app));
    return true;
  }
  // Nothing waits for the task: it answers the page itself when it ends.
  core::async::spawn(app.shell().task_executor(), command_task(*entry, std::move(call), app));
  return true;
}

// Only builds the text; dispatch_command does not send it when a name is unknown.
std::string command_not_found_sentence(std::string_view name) {
  return fmt::format("there is no command named `{}`", name);
}

bool App::dispatch(CommandCall call) { return dispatch_command(std::move(call), *this); }

}  // namespace tarnik::app
