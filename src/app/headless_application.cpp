// What the headless application does with each request: records it, and answers as an
// application without window, tray or notification service; the usage board and the staged
// self-update are the real ones.
#include "app/headless_application.h"

namespace app {

// Done in the body, while all the members still exist: m_board is declared ahead of the mutex and
// the record lists, so its own destruction comes after theirs.
HeadlessApplication::~HeadlessApplication() { m_board.wait_for_tasks(); }

void HeadlessApplication::record(std::string action) {
  std::lock_guard lock(m_mutex);
  m_actions.push_back(std::move(action));
}

// The lock covers only the recording. The sink runs after it is released, so a sink may call
// events() or actions() without deadlocking on the mutex, which is not recursive. When threads
// emit at once, the sink can therefore see events in another order than m_events holds them.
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

// Handed out without m_mutex, since PendingUpdate locks a mutex of its own.
self_update::PendingUpdate& HeadlessApplication::pending_update() { return m_pending_update; }

// Until set_update_settings has been called, each call builds the settings afresh from the build's
// values.
self_update::Settings HeadlessApplication::update_settings() const {
  std::lock_guard lock(m_mutex);
  return m_update_settings ? *m_update_settings : self_update::build_settings();
}

void HeadlessApplication::set_update_settings(self_update::Settings settings) {
  std::lock_guard lock(m_mutex);
  m_update_settings = std::move(settings);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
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
