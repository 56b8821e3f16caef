// Entry point of the desktop application; it takes no arguments.
#include <cstdio>
#include <cstdlib>

#include "app/gtk_shell.h"

int main() {
  int status = app::run();
  // The background threads are never joined and still use the engine's process-wide state, so the
  // process ends without tearing that state down under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
