#pragma once
// The application's window system on GTK 3 and WebKitGTK: the window `main` with the page served
// from the program's own resources, the command bridge and events, the single-instance guard,
// and the running application's handle. The only part of the program that includes GTK or WebKit.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.h"
#include "app/desktop_notifications.h"
#include "app/usage_board.h"
#include "app/startup.h"

namespace app {

// Whether a WebDriver session may drive the window (`lumivara --automation`, for the page's tests).
enum class Automation { Off, Allowed };

struct GtkShellOptions {
  // Where the page's files lie among the program's resources.
  std::string page_root = "/com/nordquillan/lumivara/page";
  // The indicator libraries tried for the tray icon, in order.
  std::vector<std::string> indicator_libraries = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
  Automation automation = Automation::Off;
};

class GtkShell final : public Shell, public Application, private self_update::RestartSeam {
 public:
  explicit GtkShell(GtkShellOptions options = {});
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // ---- Shell ----
  Application& application() override { return *this; }
  void set_second_launch_handler(std::function<void()> handler) override;
  void set_handlers(ShellHandlers handlers) override;
  engine::Result<Launch> build() override;
  int run_event_loop() override;
  engine::Status create_tray(const tray::TrayModel& model, bool visible) override;

  // ---- Application ----
  void emit(std::string_view event, const engine::json::Json& payload) override;
  void show_main() override;
  // Ends the event loop; `run_event_loop` then returns `status`.
  void quit(int status) override;
  usage_monitor::UsageBoard& usage_board() override { return m_board; }
  bool tray_icon_exists() override;
  bool tray_host_running() override;
  engine::Status tray_install_menu(const tray::TrayModel& model) override;
  void tray_set_visible(bool visible) override;
  // Never on the GUI thread: it waits for the notification service.
  engine::Status notify(std::string_view title, std::string_view body) override;
  self_update::PendingUpdate& pending_update() override { return m_pending_update; }
  self_update::RestartSeam* restart_seam() override { return this; }

  // ---- The handle's own; callable from any thread ----

  // Runs `work` on the GUI thread without waiting for it (at once when called there).
  void run_on_gui(std::function<void()> work);
  // Runs `work` on the GUI thread and waits for its outcome; fails at once when the event loop
  // has ended. The GUI thread takes no lock of the callers', so a caller must hold none that the
  // GUI thread's work needs (never the usage board's).
  engine::Status run_on_gui_and_wait(std::function<engine::Status()> work);
  // Gives up the single-instance name, so that a new process can start as the first instance.
  engine::Status release_single_instance();

  // Everything GTK and WebKit, known only to the implementation.
  struct State;

 private:
  // ---- RestartSeam: what a restart into an installed update needs ----
  engine::Status release_bus_name() override { return release_single_instance(); }
  engine::Status reclaim_bus_name() override;
  engine::Status start_detached(const std::filesystem::path& image) override;
  void quit() override { quit(0); }

  std::shared_ptr<State> m_state;
  usage_monitor::UsageBoard m_board;
  DesktopNotifier m_notifier;
  self_update::PendingUpdate m_pending_update;
};

// The application: the GTK shell, put together in the start-up order and run.
int run(Automation automation = Automation::Off);

}  // namespace app
