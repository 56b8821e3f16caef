#pragma once
// The headless application with what only a window has: a tray icon that a tray host shows and a
// restart into an update, each step recorded with the others.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/headless_application.h"

namespace support {

class RecordingApplication : public app::HeadlessApplication {
 public:
  using HeadlessApplication::HeadlessApplication;

  bool tray_icon_exists() override { return true; }
  bool tray_host_running() override { return true; }
  app::self_update::RestartSeam* restart_seam() override { return &m_restart; }

  // The restart's start of the new image fails with this text from now on.
  void set_start_failure(std::string text) {
    std::lock_guard lock(m_mutex);
    m_start_failure = std::move(text);
  }

 private:
  // Records "release_bus_name", "start_detached <image>", "reclaim_bus_name" and "quit".
  class Restart : public app::self_update::RestartSeam {
   public:
    explicit Restart(RecordingApplication& owner) : m_owner(owner) {}
    engine::Status release_bus_name() override {
      m_owner.record("release_bus_name");
      return {};
    }
    engine::Status reclaim_bus_name() override {
      m_owner.record("reclaim_bus_name");
      return {};
    }
    engine::Status start_detached(const std::filesystem::path& image) override {
      m_owner.record("start_detached " + image.string());
      std::lock_guard lock(m_owner.m_mutex);
      if (m_owner.m_start_failure) return engine::fail(*m_owner.m_start_failure);
      return {};
    }
    void quit() override { m_owner.record("quit"); }

   private:
    RecordingApplication& m_owner;
  };

  std::mutex m_mutex;
  std::optional<std::string> m_start_failure;
  Restart m_restart{*this};
};

}  // namespace support
