// command-harness: the program's entry, setup, Session and dispatcher without a window; see
// harness_shell.hpp for its lines.
//
//   command-harness [--data-dir DIR] [--downloads DIR] [--usbmuxd HOST:PORT | --usbmuxd unix:PATH]
#include "app/app.hpp"
#include "tools/command-harness/harness_shell.hpp"
#include "tools/command-harness/setup_flags.hpp"

int main(int argc, char** argv) {
  tarnik::app::SetupOptions options;
  if (!tarnik::harness::read_setup_flags("command-harness", argc, argv, options)) return 2;
  tarnik::harness::HarnessShell shell;
  return tarnik::app::program_main(shell, std::move(options));
}
