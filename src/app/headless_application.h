#pragma once
// The application without window, tray or board, for tests and the headless invoker.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/application.h"

namespace app {

// An application without window, tray or board: it records what it is asked to do.
class HeadlessApplication : public Application {
 public:
  using EventSink = std::function<void(std::string_view event, const engine::json::Json& payload)>;

  explicit HeadlessApplication(EventSink sink = {}) : m_sink(std::move(sink)) {}

  void emit(std::string_view event, const engine::json::Json& payload) override;
  std::vector<BoardEntry> usage_entries() override;
  void usage_refresh_local(CliListing listing) override;
  engine::Status usage_refresh_live() override;
  void usage_spawn_live() override;
  void usage_record_live(const std::string& name,
                         const engine::Result<engine::usage::UsageReading>& outcome) override;
  void tray_set_visible(bool visible) override;
  bool tray_failed() const override;
  engine::Result<std::optional<std::string>> prepare_update() override;
  engine::Status restart_to_update() override;

  // Test controls and records.
  void set_board(std::vector<BoardEntry> entries);
  void set_tray_failed(bool failed);
  // Each request in order, such as "refresh_local fresh" or "tray_set_visible false".
  std::vector<std::string> actions() const;
  std::vector<std::pair<std::string, engine::json::Json>> events() const;

 private:
  void record(std::string action);

  EventSink m_sink;
  mutable std::mutex m_mutex;
  std::vector<BoardEntry> m_board;
  bool m_tray_failed = false;
  std::vector<std::string> m_actions;
  std::vector<std::pair<std::string, engine::json::Json>> m_events;
};

}  // namespace app
