#include "app/dispatcher.hpp"

#include <fmt/format.h>

#include <array>
#include <span>

#include "app/app.hpp"
#include "app/command_arguments.hpp"
#include "engine/core/async/spawn.hpp"

namespace tarnik::app {

namespace {

// Reads the command's arguments in the order it lists them; the first that cannot be read ends the
// call with its sentence.
using ReadArguments = Expected<void, std::string> (*)(const ArgumentReader& read);

Expected<void, std::string> no_arguments(const ArgumentReader&) { return {}; }

Expected<void, std::string> watch_device_arguments(const ArgumentReader& read) {
  TRY(read.channel("onChange"));
  return {};
}
Expected<void, std::string> start_reading_arguments(const ArgumentReader& read) {
  TRY(read.start_options("opts"));
  TRY(read.channel("onProgress"));
  return {};
}
Expected<void, std::string> password_argument(const ArgumentReader& read) {
  TRY(read.text("password"));
  return {};
}
Expected<void, std::string> list_conversations_arguments(const ArgumentReader& read) {
  TRY(read.text("search"));
  TRY(read.boolean("peopleOnly"));
  return {};
}
Expected<void, std::string> export_conversation_arguments(const ArgumentReader& read) {
  TRY(read.export_request("request"));
  TRY(read.channel("onStage"));
  return {};
}
Expected<void, std::string> clean_up_arguments(const ArgumentReader& read) {
  TRY(read.clean_up_request("what"));
  TRY(read.channel("onItem"));
  return {};
}
Expected<void, std::string> keep_copy_arguments(const ArgumentReader& read) {
  TRY(read.keep_request("request"));
  return {};
}
Expected<void, std::string> set_theme_arguments(const ArgumentReader& read) {
  TRY(read.text("mode"));
  return {};
}
Expected<void, std::string> set_close_guard_arguments(const ArgumentReader& read) {
  TRY(read.boolean("on"));
  return {};
}
Expected<void, std::string> open_link_arguments(const ArgumentReader& read) {
  TRY(read.text("name"));
  return {};
}

}  // namespace

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  ReadArguments read;
};

namespace {

using enum CommandKind;

// The commands grouped by the length of their names in bytes: a name is looked for only among those
// of its own length.
constexpr CommandEntry kLength4[] = {{"quit", Task, no_arguments}};
constexpr CommandEntry kLength5[] = {{"theme", Immediate, no_arguments}};
constexpr CommandEntry kLength8[] = {{"clean_up", Task, clean_up_arguments}};
constexpr CommandEntry kLength9[] = {
    {"preflight", Task, no_arguments},           {"open_link", Immediate, open_link_arguments},
    {"kept_copy", Task, no_arguments},           {"keep_copy", Task, keep_copy_arguments},
    {"set_theme", Immediate, set_theme_arguments},
};
constexpr CommandEntry kLength10[] = {{"save_files", Task, no_arguments}};
constexpr CommandEntry kLength11[] = {{"open_tarnik", Immediate, no_arguments}, {"unkeep_copy", Task, no_arguments}};
constexpr CommandEntry kLength12[] = {{"watch_device", Task, watch_device_arguments},
                                      {"stop_reading", Task, no_arguments}};
constexpr CommandEntry kLength13[] = {{"device_status", Task, no_arguments},
                                      {"start_reading", Task, start_reading_arguments},
                                      {"clean_up_plan", Task, no_arguments}};
constexpr CommandEntry kLength14[] = {{"check_password", Task, password_argument},
                                      {"show_in_folder", Immediate, no_arguments},
                                      {"open_kept_copy", Task, password_argument}};
constexpr CommandEntry kLength15[] = {{"set_close_guard", Immediate, set_close_guard_arguments}};
constexpr CommandEntry kLength16[] = {{"remove_kept_copy", Task, no_arguments}};
constexpr CommandEntry kLength17[] = {{"recover_leftovers", Task, no_arguments}};
constexpr CommandEntry kLength18[] = {{"list_conversations", Task, list_conversations_arguments}};
constexpr CommandEntry kLength19[] = {{"export_conversation", Task, export_conversation_arguments}};
constexpr CommandEntry kLength24[] = {{"open_apple_devices_store", Immediate, no_arguments}};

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

// Reads the arguments and does the command's work. The work of every command is still to come:
// once its arguments are read, each answers kNotBuiltYet.
void run_command(const CommandEntry& entry, CommandCall& call, App& app) {
  ArgumentReader reader(entry.name, call.arguments, app.shell());
  if (auto read = entry.read(reader); !read) {
    call.reply->reject(std::move(read).error());
    return;
  }
  call.reply->reject(kNotBuiltYet);
}

core::async::Task<void> command_task(const CommandEntry& entry, CommandCall call, App& app) {
  run_command(entry, call, app);
  co_return;
}

}  // namespace

const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : commands_of_length(name.size()))
    if (entry.name == name) return &entry;
  return nullptr;
}

std::string_view command_name(const CommandEntry& entry) { return entry.name; }
CommandKind command_kind(const CommandEntry& entry) { return entry.kind; }

bool dispatch_command(CommandCall call, App& app) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;
  if (entry->kind == Immediate) {
    run_command(*entry, call, app);
    return true;
  }
  // Nothing waits for the task: it answers the page itself when it ends.
  core::async::spawn(app.shell().task_executor(), command_task(*entry, std::move(call), app));
  return true;
}

std::string command_not_found_sentence(std::string_view name) {
  return fmt::format("there is no command named `{}`", name);
}

bool App::dispatch(CommandCall call) { return dispatch_command(std::move(call), *this); }

}  // namespace tarnik::app
