// tarnik-import: the program. The window shell's event loop ends the process.
#include "app/app.hpp"
#include "app/program_flags.hpp"
#include "app/shell/gtk_shell.hpp"

int main(int argc, char** argv) {
  tarnik::app::SetupOptions options;
  if (!tarnik::app::read_program_flags(argc, argv, options)) return 2;
  tarnik::app::GtkShell shell;
  return tarnik::app::program_main(shell, std::move(options));
}
