#pragma once
// The application without window, tray or board, for tests and the headless invoker.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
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
  self_update::PendingUpdate& pending_update() override;
  self_update::RestartSeam& restart_seam() override;
  self_update::Settings update_settings() const override;

  // Test controls and records.
  void set_board(std::vector<BoardEntry> entries);
  void set_tray_failed(bool failed);
  void set_update_settings(self_update::Settings settings);
  // The restart's start of the new image fails with this text from now on.
  void set_start_failure(std::string text);
  // Each request in order, such as "refresh_local fresh", "tray_set_visible false" or
  // "start_detached /path/to/image".
  std::vector<std::string> actions() const;
  std::vector<std::pair<std::string, engine::json::Json>> events() const;

 private:
  // Records the restart's steps; the start succeeds unless told to fail.
  class Restart : public self_update::RestartSeam {
   public:
    explicit Restart(HeadlessApplication& owner) : m_owner(owner) {}
    engine::Status release_bus_name() override;
    engine::Status reclaim_bus_name() override;
    engine::Status start_detached(const std::filesystem::path& image) override;
    void quit() override;

   private:
    HeadlessApplication& m_owner;
  };

  void record(std::string action);

  EventSink m_sink;
  mutable std::mutex m_mutex;
  std::vector<BoardEntry> m_board;
  bool m_tray_failed = false;
  std::vector<std::string> m_actions;
  std::vector<std::pair<std::string, engine::json::Json>> m_events;
  std::optional<self_update::Settings> m_update_settings;
  std::optional<std::string> m_start_failure;
  self_update::PendingUpdate m_pending_update;
  Restart m_restart{*this};
};

}  // namespace app
