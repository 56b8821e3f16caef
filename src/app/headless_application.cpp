// What the headless application does with each request: records it, and answers as no shell would.
#include "app/headless_application.h"

namespace app {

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

std::vector<BoardEntry> HeadlessApplication::usage_entries() {
  std::lock_guard lock(m_mutex);
  return m_board;
}

void HeadlessApplication::usage_refresh_local(CliListing listing) {
  record(listing == CliListing::Fresh ? "refresh_local fresh" : "refresh_local may-reuse");
}

engine::Status HeadlessApplication::usage_refresh_live() {
  record("refresh_live");
  return {};
}

void HeadlessApplication::usage_spawn_live() { record("spawn_live"); }

void HeadlessApplication::usage_record_live(const std::string& name,
                                            const engine::Result<engine::usage::UsageReading>& outcome) {
  record("record_live " + name + (outcome ? " ok" : " failed"));
}

void HeadlessApplication::tray_set_visible(bool visible) {
  record(visible ? "tray_set_visible true" : "tray_set_visible false");
}

bool HeadlessApplication::tray_failed() const {
  std::lock_guard lock(m_mutex);
  return m_tray_failed;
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

void HeadlessApplication::set_board(std::vector<BoardEntry> entries) {
  std::lock_guard lock(m_mutex);
  m_board = std::move(entries);
}

void HeadlessApplication::set_tray_failed(bool failed) {
  std::lock_guard lock(m_mutex);
  m_tray_failed = failed;
}

std::vector<std::string> HeadlessApplication::actions() const {
  std::lock_guard lock(m_mutex);
  return m_actions;
}

std::vector<std::pair<std::string, engine::json::Json>> HeadlessApplication::events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}

}  // namespace app
