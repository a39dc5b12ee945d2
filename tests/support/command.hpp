// Running another program from a test: the tools we check our output against.
#pragma once

#include <string>

namespace tarnik::test_support {

struct CommandResult {
  std::string output;  // what it printed on standard output
  int status = 0;      // as pclose gives it: 0 for a clean exit
};

// Runs `command` with the shell.
CommandResult run_command(const std::string& command);

}  // namespace tarnik::test_support
