// The command dispatcher: the 25 commands by name, which kind each is, and how each reads its
// arguments. Immediate commands answer on the calling (main) thread before dispatch returns; task
// commands move the whole call into a task on the shell's runtime, which reads the arguments and
// answers when done. The dispatcher keeps no state.
#pragma once

#include <string_view>

#include "app/shell.hpp"

namespace tarnik::app {

class App;

enum class CommandKind { Immediate, Task };

struct CommandEntry;  // the table's own entry

// The command named exactly `name` (every byte counts); null when none is.
const CommandEntry* find_command(std::string_view name);
std::string_view command_name(const CommandEntry& entry);
CommandKind command_kind(const CommandEntry& entry);

// Answers or starts the call; false, with the call released, when no command has its name (the
// shell then rejects it with its own sentence).
bool dispatch_command(CommandCall call, App& app);

// The shell's sentence for a name that is no command.
std::string command_not_found_sentence(std::string_view name);

}  // namespace tarnik::app
