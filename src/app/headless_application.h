#pragma once
// The application without window or tray icon, for the headless invoker and for tests: the real
// usage board and staged self-update; events, notifications and the menus it is handed are only
// recorded. It says so: there is no tray icon and no tray host, and it cannot restart into an
// update.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/application.h"
#include "app/tray.h"
#include "app/usage_board.h"

namespace app {

class HeadlessApplication : public Application {
 public:
  using EventSink = std::function<void(std::string_view event, const engine::json::Json& payload)>;

  explicit HeadlessApplication(EventSink sink = {}, usage_monitor::Clock clock = usage_monitor::system_clock_secs)
      : m_sink(std::move(sink)), m_board(std::move(clock)) {}
  // Waits for the live checks still running on the board's behalf.
  ~HeadlessApplication() override;

  void emit(std::string_view event, const engine::json::Json& payload) override;
  void show_main() override { record("show_main"); }
  void quit(int status) override { record("quit " + std::to_string(status)); }
  usage_monitor::UsageBoard& usage_board() override { return m_board; }
  bool tray_icon_exists() override { return false; }
  bool tray_host_running() override { return false; }
  engine::Status tray_install_menu(const tray::TrayModel& model) override;
  void tray_set_visible(bool visible) override;
  engine::Status notify(std::string_view title, std::string_view body) override;
  self_update::PendingUpdate& pending_update() override;
  // None: without a window there is nothing to restart into an update.
  self_update::RestartSeam* restart_seam() override { return nullptr; }
  self_update::Settings update_settings() const override;

  // Test controls.
  void set_update_settings(self_update::Settings settings);

  // Records, each in order.
  // Calls such as "show_main" or "tray_set_visible false".
  std::vector<std::string> actions() const;
  std::vector<std::pair<std::string, engine::json::Json>> events() const;
  std::vector<tray::TrayModel> tray_models() const;
  std::vector<std::pair<std::string, std::string>> notifications() const;

 protected:
  void record(std::string action);

 private:
  EventSink m_sink;
  usage_monitor::UsageBoard m_board;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_actions;
  std::vector<std::pair<std::string, engine::json::Json>> m_events;
  std::vector<tray::TrayModel> m_tray_models;
  std::vector<std::pair<std::string, std::string>> m_notifications;
  std::optional<self_update::Settings> m_update_settings;
  self_update::PendingUpdate m_pending_update;
};

}  // namespace app
