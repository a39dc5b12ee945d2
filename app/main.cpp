// tarnik-import: the program. The window shell's event loop ends the process.
#include "app/app.hpp"
#include "app/shell/gtk_shell.hpp"

int main() {
  tarnik::app::GtkShell shell;
  return tarnik::app::program_main(shell);
}
