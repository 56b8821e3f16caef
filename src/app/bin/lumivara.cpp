// Entry point of the desktop application. Its one option, `--automation`, lets a local WebDriver
// (WebKitWebDriver, which starts the program itself) drive the window for the page's tests; any
// other argument is ignored.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/gtk_shell.h"

int main(int argc, char** argv) {
  app::Automation automation = app::Automation::Off;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation = app::Automation::Allowed;
  int status = app::run(automation);
  // The background threads are never joined and still use the engine's process-wide state, so the
  // process ends without tearing that state down under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
