#pragma once
// Moves the fixed system paths (Claude Desktop, its icons, the system-wide `claude`, /proc) under
// the sandbox for one test, with nothing looked up or scanned yet. /proc there is a link to the
// real one, so real processes are seen; a test may put a fake /proc in its place.
#include <filesystem>

#include "engine/linux.h"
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
  }

  std::filesystem::path m_path;
};

}  // namespace support
