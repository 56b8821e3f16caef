#pragma once
// The handle every command, thread and module gets of the running application: events to the
// page, the usage board, the tray icon, desktop notifications and the staged self-update. The
// window provides the real one; tests and the headless invoker use `HeadlessApplication`
// (headless_application.h).
#include <optional>
#include <string>
#include <string_view>

#include "app/self_update.h"
#include "engine/common/json.h"
#include "engine/common/result.h"

namespace app {

namespace usage_monitor {
class UsageBoard;
}
namespace tray {
struct TrayModel;
}

class Application {
 public:
  virtual ~Application() = default;

  // Pushes an event to the page; any thread. A failure to deliver is the application's to drop.
  virtual void emit(std::string_view event, const engine::json::Json& payload) = 0;
  // Un-minimises, shows and focuses the window `main`; any thread, without waiting, errors dropped.
  virtual void show_main() = 0;
  // Ends the application through its exit event with `status`; any thread, without waiting.
  virtual void quit(int status) = 0;

  // The run's one usage board (usage_board.h); the free functions of usage_monitor.h work on it.
  virtual usage_monitor::UsageBoard& usage_board() = 0;

  // Whether the tray icon exists: its creation succeeded.
  virtual bool tray_icon_exists() = 0;
  // Whether a tray host (StatusNotifierWatcher) is on the session bus now to show the icon; any thread.
  virtual bool tray_host_running() = 0;
  // Builds the native menu laid out by `tray::menu_items(model)` and installs it on the icon. Any
  // thread: the work is done on the GUI thread and this waits for it. Called while `tray::LAST`
  // is held, so the GUI thread must never wait for that lock.
  virtual engine::Status tray_install_menu(const tray::TrayModel& model) = 0;
  // Shows or hides the icon when it exists; any thread (waits for the GUI thread), errors dropped.
  virtual void tray_set_visible(bool visible) = 0;

  // Shows one desktop notification with a title and a body; any thread but the GUI thread.
  virtual engine::Status notify(std::string_view title, std::string_view body) = 0;

  // The one staged self-update of this run, and what restarting into it needs: none when this
  // application has no window to restart.
  virtual self_update::PendingUpdate& pending_update() = 0;
  virtual self_update::RestartSeam* restart_seam() = 0;
  // Where updates come from and which key signs them: the build's, unless a test says otherwise.
  virtual self_update::Settings update_settings() const { return self_update::build_settings(); }
};

}  // namespace app
