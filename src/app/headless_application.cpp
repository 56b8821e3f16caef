// What the headless application does with each request: records it, and answers as no shell would.
#include "app/headless_application.h"

namespace app {

HeadlessApplication::~HeadlessApplication() { m_board.wait_for_tasks(); }

void HeadlessApplication::record(std::string action) {
  std::lock_guard lock(m_mutex);
  m_actions.push_back(std::move(action));
}

void HeadlessApplication::emit(std::string_view event, const engine::json::Json& payload) {
  {
    std::lock_guard lock(m_mutex);
    m_events.emplace_back(std::string(event), payload);
  }
  if (m_sink) m_sink(event, payload);
}

engine::Status HeadlessApplication::tray_install_menu(const tray::TrayModel& model) {
  std::lock_guard lock(m_mutex);
  m_tray_models.push_back(model);
  return {};
}

void HeadlessApplication::tray_set_visible(bool visible) {
  record(visible ? "tray_set_visible true" : "tray_set_visible false");
}

engine::Status HeadlessApplication::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(m_mutex);
  m_notifications.emplace_back(std::string(title), std::string(body));
  return {};
}

engine::Result<std::optional<std::string>> HeadlessApplication::prepare_update() {
  record("prepare_update");
  // Without an AppImage there is nothing to update, and this application never stages one.
  return std::optional<std::string>();
}

engine::Status HeadlessApplication::restart_to_update() {
  record("restart_to_update");
  return engine::fail("No update has been downloaded");
}

std::vector<std::string> HeadlessApplication::actions() const {
  std::lock_guard lock(m_mutex);
  return m_actions;
}

std::vector<std::pair<std::string, engine::json::Json>> HeadlessApplication::events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}

std::vector<tray::TrayModel> HeadlessApplication::tray_models() const {
  std::lock_guard lock(m_mutex);
  return m_tray_models;
}

std::vector<std::pair<std::string, std::string>> HeadlessApplication::notifications() const {
  std::lock_guard lock(m_mutex);
  return m_notifications;
}

}  // namespace app
