// The start-up order and the shell's handlers.
#include "app/startup.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "app/background_loop.h"
#include "app/self_update.h"
#include "app/tray.h"
#include "app/usage_monitor.h"
#include "engine/common/format.h"
#include "engine/common/thread_name.h"

namespace app {

CloseAction close_action(const engine::app_prefs::AppPrefs& prefs, bool tray_icon_exists, bool tray_host_running) {
  // Without a running tray host the icon is never drawn: a hidden window could not be found again.
  bool hide = prefs.tray && tray_icon_exists && prefs.close_to_tray.value_or(false) && tray_host_running;
  return hide ? CloseAction::Hide : CloseAction::Close;
}

namespace {

// The initial rebuild corrects the tray menu, which was built from the still empty board.
engine::Status start_initial_refresh(Application& app) {
  try {
    std::thread([&app] {
      engine::name_this_thread("lumivara-first");
      usage_monitor::refresh_local(app, usage_monitor::CliListing::Fresh);
    }).detach();
  } catch (const std::system_error& error) {
    return engine::fail(engine::fmt("cannot start the first usage refresh: {}", error.what()));
  }
  return {};
}

engine::Status setup(Shell& shell) {
  Application& app = shell.application();
  engine::app_prefs::AppPrefs prefs = engine::app_prefs::get();
  // Always created, hidden when the preference is off, so turning it on later only shows it.
  if (auto tray = tray::create(shell, prefs.tray); !tray)
    std::fprintf(stderr, "lumivara: no tray icon: %s\n", tray.error().c_str());
  // An install cut short by a crash leaves a temporary as large as the AppImage beside it.
  self_update::remove_install_leftovers();
  TRY(start_initial_refresh(app));
  TRY(spawn_background_loop(app));
  return {};
}

// The exit event: every way out (closing the last window, Quit in the tray, a restart) passes here.
void on_exit(Application& app) { self_update::install_on_exit(app); }

}  // namespace

int run(Shell& shell) {
  Application& app = shell.application();
  shell.set_second_launch_handler([&app] { app.show_main(); });
  shell.set_handlers(ShellHandlers{
      .setup = [&shell] { return setup(shell); },
      .close_requested =
          [&app] { return close_action(engine::app_prefs::get(), app.tray_icon_exists(), app.tray_host_running()); },
      .exiting = [&app] { on_exit(app); },
      .command = [&app](std::string_view name, const Arguments& args,
                        Responder respond) { return dispatch_command(app, name, args, std::move(respond)); },
  });
  auto launch = shell.build();
  if (!launch) {
    std::fprintf(stderr, "lumivara: %s\n", launch.error().c_str());
    return 1;
  }
  if (*launch == Launch::HandedOver) return 0;
  return shell.run_event_loop();
}

}  // namespace app
