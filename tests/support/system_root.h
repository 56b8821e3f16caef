#pragma once
// Moves the fixed system paths (Claude Desktop, its icons, the system-wide `claude`, /proc) under
// the sandbox for one test, with nothing looked up, scanned or recorded yet and no test seam set.
// /proc there is a link to the real one, so real processes are seen; a test may put a fake /proc
// in its place.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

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
  // Where the system looks for Claude Desktop first.
  std::filesystem::path claude_desktop() const { return m_path / "usr/bin/claude-desktop"; }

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

// The outside programs Desktop profiles run on this system, as a test fakes them.
struct DesktopPrograms {
  // An `xdg-mime` that records its runs only, or one that also sets a default as the real one does.
  enum class XdgMime { Records, SetsDefaults };
  XdgMime xdg_mime = XdgMime::Records;
  // Claude Desktop, when given: at `claude_desktop_at` (`SystemRoot::claude_desktop()`, where the
  // system looks first), or on PATH.
  std::optional<FakeSpec> claude_desktop;
  std::filesystem::path claude_desktop_at;
};

// Makes the sandbox ready for Desktop profiles: fakes of what registers a menu entry and the
// claude:// handler (`update-desktop-database`, `xdg-mime`) and, where asked, of Claude Desktop.
// Gives Claude Desktop's path, or empty.
inline std::filesystem::path fake_desktop_programs(Sandbox& sandbox, const DesktopPrograms& programs = {}) {
  sandbox.fake("update-desktop-database");
  if (programs.xdg_mime == DesktopPrograms::XdgMime::SetsDefaults) sandbox.fake_xdg_mime_setting_defaults();
  else sandbox.fake("xdg-mime");
  if (!programs.claude_desktop) return {};
  if (programs.claude_desktop_at.empty()) return sandbox.fake("claude-desktop", *programs.claude_desktop);
  return sandbox.fake_at(programs.claude_desktop_at, *programs.claude_desktop);
}

}  // namespace support
