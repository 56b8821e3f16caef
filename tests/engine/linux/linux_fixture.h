#pragma once
// The fixtures the tests of the Desktop profile platform share: the system paths under the
// sandbox, and a data home with fake Claude Desktop, xdg-mime and icons for profiles on disk.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/icon.h"
#include "engine/linux/linux.h"
#include "engine/linux/linux_paths.h"
#include "engine/platform.h"
#include "golden.h"
#include "sandbox.h"
#include "system_root.h"

namespace linux_test {

namespace stdfs = std::filesystem;
namespace paths = engine::linux_paths;
using engine::linux::Linux;
using engine::linux::Processes;
using engine::linux::Purge;
using engine::linux::ScanEntry;
using namespace std::chrono_literals;
using namespace std::string_literals;
using support::FakeSpec;
using support::Sandbox;

inline unsigned mode_of(const stdfs::path& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : stdfs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::string> signal_names(const std::vector<support::Signal>& signals, int pid) {
  std::vector<std::string> out;
  for (const auto& s : signals)
    if (s.pid == pid) out.push_back(s.name);
  return out;
}

// The system paths (Claude Desktop, its icons) live in the sandbox; /proc is the real one unless
// a test replaces it.
class Profiles : public support::SandboxTest {
 protected:
  void SetUp() override {
    support::fake_desktop_programs(sandbox, {.xdg_mime = support::DesktopPrograms::XdgMime::SetsDefaults});
  }
  stdfs::path install_claude(const FakeSpec& spec = FakeSpec{.stay = true}) {
    bin = sandbox.fake_at(system / "usr/bin/claude-desktop", spec);
    return bin;
  }
  void install_icon_source(const char* size = "256x256") {
    stdfs::path dir = system / "usr/share/icons/hicolor" / size / "apps";
    stdfs::create_directories(dir);
    stdfs::copy_file(k_icon_fixture, dir / "claude-desktop.png", stdfs::copy_options::overwrite_existing);
  }
  // What the icon tinted with `hex` must hold.
  std::string tinted(const std::string& hex) {
    stdfs::path out = sandbox.tmp() / ("expected-" + hex + ".png");
    EXPECT_TRUE(engine::icon::tint_png_file(k_icon_fixture, out, hex));
    return Sandbox::read(out);
  }
  // A fake /proc in place of the real one, or of the fake one before: pid, cmdline bytes.
  void fake_proc(const std::vector<std::pair<std::string, std::string>>& processes) {
    stdfs::remove_all(system / "proc");
    for (const auto& [pid, cmdline] : processes) Sandbox::write(system / "proc" / pid / "cmdline", cmdline);
  }

  Linux linux() const { return engine::platform::active(); }
  stdfs::path launcher(const std::string& slug) const { return paths::launcher_path(data, slug); }
  stdfs::path entry(const std::string& slug) const { return paths::desktop_entry_path(data, slug); }
  stdfs::path icon(const std::string& slug) const { return paths::icon_path(data, slug); }
  stdfs::path stamp(const std::string& slug) const { return paths::icon_stamp_path(data, slug); }
  stdfs::path data_dir(const std::string& slug) const { return paths::data_dir(data, slug); }
  std::string user_data_arg(const std::string& slug) const { return "--user-data-dir=" + data_dir(slug).string(); }

  // The golden texts a profile's launcher and menu entry must hold, with the profile's name and
  // slug, the data home and Claude Desktop's path in the places they name.
  std::string launcher_text(const std::string& name, const std::string& slug, bool isolated = false) const {
    return golden(isolated ? "launcher-isolated.sh" : "launcher.sh", name, slug);
  }
  std::string entry_text(const std::string& name, const std::string& slug, bool with_icon = true) const {
    return golden(with_icon ? "menu-entry.desktop" : "menu-entry-stock-icon.desktop", name, slug);
  }
  std::string golden(const char* file, const std::string& name, const std::string& slug) const {
    const support::GoldenPlace places[] = {
        {"{name}", name}, {"{slug}", slug}, {"{data}", data.string()}, {"{bin}", bin.string()}};
    return support::golden(stdfs::path("linux") / file, places);
  }

  // Launches and waits until the fake has started `processes` times (main and helpers).
  void launch_and_wait(const std::string& name, size_t processes = 1) {
    ASSERT_TRUE(linux().launch(name));
    ASSERT_EQ(sandbox.wait_for_calls(bin, processes).size(), processes);
  }

  static constexpr const char* k_icon_fixture = LUMIVARA_FIXTURES "/linux/claude-desktop.png";
  support::SystemRoot root{sandbox};
  const stdfs::path system = root.path();
  const stdfs::path data = sandbox.data_home();
  stdfs::path bin;
};

// The fixed system paths live under the sandbox, and every test starts with nothing looked up.
class LinuxPlatform : public support::SandboxTest {
 protected:
  support::SystemRoot root{sandbox};
  const stdfs::path system = root.path();
};

}  // namespace linux_test
