#pragma once
// Moves the fixed system paths (Claude Desktop, its icons, the system-wide `claude`, /proc) under
// the sandbox for one test, with nothing looked up, scanned or recorded yet and no test seam set.
// /proc there is a link to the real one, so real processes are seen; a test may put a fake /proc
// in its place.
#include <chrono>
#include <filesystem>
#include <mutex>

#include "engine/deeplink_linux.h"
#include "engine/linux/linux.h"
#include "sandbox.h"

namespace support {

class SystemRoot {
 public:
  explicit SystemRoot(const Sandbox& sandbox) : m_path(sandbox.root() / "system") {
    std::filesystem::create_directories(m_path);
    std::filesystem::create_directory_symlink("/proc", m_path / "proc");
    engine::linux::set_system_root(m_path);
    forget();
  }
  ~SystemRoot() {
    engine::linux::set_system_root("/");
    forget();
  }
  SystemRoot(const SystemRoot&) = delete;
  SystemRoot& operator=(const SystemRoot&) = delete;

  const std::filesystem::path& path() const { return m_path; }

 private:
  static void forget() {
    engine::linux::forget_bin();
    engine::linux::invalidate_running_cache();
    {
      std::lock_guard lock(engine::linux::RUNNING_CACHE.mutex);
      engine::linux::RUNNING_CACHE.clock = std::chrono::steady_clock::now;
    }
    engine::linux::forget_profile_records();
    engine::linux::forget_listing();
    {
      std::lock_guard lock(engine::linux::LISTING_CACHE.mutex);
      engine::linux::LISTING_CACHE.off = false;
    }
    engine::deeplink_linux::forget_handler_memory();
    {
      std::lock_guard lock(engine::linux::PROFILE_RECORDS.mutex);
      engine::linux::PROFILE_RECORDS.clock = std::chrono::system_clock::now;
    }
    std::lock_guard lock(engine::linux::SEAMS.mutex);
    engine::linux::SEAMS.reassert_pause = {};
    engine::linux::SEAMS.before_heal = {};
  }

  std::filesystem::path m_path;
};

}  // namespace support
