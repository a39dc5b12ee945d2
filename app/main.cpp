// tarnik-import: the program.
#include <pthread.h>
#include <signal.h>

#include "app/app.hpp"
#include "app/headless_shell.hpp"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // inherited by every thread started from here on
  tarnik::app::HeadlessShell shell(stop);
  return tarnik::app::program_main(shell);
}
