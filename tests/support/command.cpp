#include "tests/support/command.hpp"

#include <cstdio>
#include <stdexcept>

namespace tarnik::test_support {

CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  result.status = ::pclose(pipe);
  return result;
}

std::string command_output(const std::string& command) {
  CommandResult result = run_command(command);
  if (result.status != 0)
    throw std::runtime_error("the command failed (status " + std::to_string(result.status) + "): " + command);
  return std::move(result.output);
}

}  // namespace tarnik::test_support
