#pragma once
// Start-up of the application: the order in which the shell is put together, and the handlers it
// calls (setup, close request, exit, second launch). Nothing here needs a display: the window
// system is the `Shell` interface, which the GTK shell implements and tests fake.
#include <functional>
#include <string_view>

#include "app/application.h"
#include "app/commands/dispatch.h"
#include "engine/app_prefs.h"
#include "engine/common/result.h"

namespace app {

namespace tray {
struct TrayModel;
}

// What a close request of the window `main` does.
enum class CloseAction { Close, Hide };

// Hides only when the user asked for it and the window can come back: the tray preference is on,
// the tray icon exists, `close_to_tray` is true, and a tray host is running to show the icon.
CloseAction close_action(const engine::app_prefs::AppPrefs& prefs, bool tray_icon_exists, bool tray_host_running);

// The handlers the shell calls on the GUI thread.
struct ShellHandlers {
  // Once the window `main` exists and the event loop is ready; a failure ends the start.
  std::function<engine::Status()> setup;
  std::function<CloseAction()> close_requested;
  // When the event loop is about to end, for any reason.
  std::function<void()> exiting;
  // A call of the page; false when `name` is no command (the shell then rejects it).
  std::function<bool(std::string_view name, const Arguments& args, Responder respond)> command;
};

// Whether this process became the running instance.
enum class Launch { First, HandedOver };

// The window system as start-up drives it.
class Shell {
 public:
  virtual ~Shell() = default;

  virtual Application& application() = 0;
  // Runs on the GUI thread when a second launch hands over to this instance.
  virtual void set_second_launch_handler(std::function<void()> handler) = 0;
  virtual void set_handlers(ShellHandlers handlers) = 0;
  // Claims the single-instance name (or hands over to the instance holding it), opens the display,
  // creates the window `main` and runs the setup handler.
  virtual engine::Result<Launch> build() = 0;
  // Runs the event loop until the application ends; returns the exit status.
  virtual int run_event_loop() = 0;

  // Creates the tray icon with the menu of `model`, hidden unless `visible`; the application then
  // reports it as existing. On the GUI thread, once.
  virtual engine::Status create_tray(const tray::TrayModel& model, bool visible) = 0;
};

// Builds the shell in order and runs it: returns the process's exit status.
int run(Shell& shell);

}  // namespace app
