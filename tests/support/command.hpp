// Running another program from a test: the tools we check our output against. The only place tests
// start a command.
#pragma once

#include <string>

namespace tarnik::test_support {

struct CommandResult {
  std::string output;  // what it printed on standard output
  int status = 0;      // as pclose gives it: 0 for a clean exit
};

// Runs `command` with the shell.
CommandResult run_command(const std::string& command);

// What `command` printed on standard output. A command that cannot be run or does not exit cleanly
// throws std::runtime_error naming it, which GoogleTest reports as the test's failure.
std::string command_output(const std::string& command);

}  // namespace tarnik::test_support
