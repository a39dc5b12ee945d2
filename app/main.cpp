// tarnik-import: the program.
#include <unistd.h>

#include <cstdio>

#include "app/app.hpp"
#include "app/shell/gtk_shell.hpp"

int main() {
  tarnik::app::GtkShell shell;
  const int code = tarnik::app::program_main(shell);
  // The exit event has run: the process leaves now, without tearing down statics under engine or
  // blocking threads that may still be finishing abandoned work.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
