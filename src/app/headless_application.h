#pragma once
// The application without window or tray icon, for tests and the headless invoker: the real
// usage board, a tray that records the menus it is handed, and notifications that are recorded.
#include <functional>
#include <mutex>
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
  usage_monitor::UsageBoard& usage_board() override { return m_board; }
  bool tray_icon_exists() override { return true; }
  engine::Status tray_install_menu(const tray::TrayModel& model) override;
  void tray_set_visible(bool visible) override;
  engine::Status notify(std::string_view title, std::string_view body) override;
  engine::Result<std::optional<std::string>> prepare_update() override;
  engine::Status restart_to_update() override;

  // Records, each in order.
  // Seam calls such as "tray_set_visible false" or "prepare_update".
  std::vector<std::string> actions() const;
  std::vector<std::pair<std::string, engine::json::Json>> events() const;
  std::vector<tray::TrayModel> tray_models() const;
  std::vector<std::pair<std::string, std::string>> notifications() const;

 private:
  void record(std::string action);

  EventSink m_sink;
  usage_monitor::UsageBoard m_board;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_actions;
  std::vector<std::pair<std::string, engine::json::Json>> m_events;
  std::vector<tray::TrayModel> m_tray_models;
  std::vector<std::pair<std::string, std::string>> m_notifications;
};

}  // namespace app
