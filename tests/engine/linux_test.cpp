#include "engine/linux.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/desktop_prefs.h"
#include "engine/platform.h"
#include "sandbox.h"

namespace stdfs = std::filesystem;
using engine::linux::Linux;
using support::FakeSpec;
using support::Sandbox;

namespace {

// The fixed system paths live under the sandbox, and every test starts with nothing looked up.
class LinuxPlatform : public support::SandboxTest {
 protected:
  void SetUp() override {
    system = sandbox.root() / "system";
    stdfs::create_directories(system);
    engine::linux::set_system_root(system);
    engine::linux::forget_bin();
  }
  void TearDown() override {
    engine::linux::set_system_root("/");
    engine::linux::forget_bin();
  }

  stdfs::path system;
};

}  // namespace

TEST_F(LinuxPlatform, SystemPathsSitUnderTheSystemRoot) {
  EXPECT_EQ(engine::linux::system_path("/usr/bin/claude-desktop"), system / "usr/bin/claude-desktop");
  engine::linux::set_system_root("/");
  EXPECT_EQ(engine::linux::system_path("/usr/bin/claude-desktop"), "/usr/bin/claude-desktop");
  EXPECT_EQ(engine::linux::system_root(), "/");
}

TEST_F(LinuxPlatform, DataHomeComesFromTheEnvironment) {
  EXPECT_EQ(Linux::from_environment().data_home(), sandbox.data_home());
  EXPECT_EQ(engine::platform::active().data_home(), sandbox.data_home());
  sandbox.set_env("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(engine::platform::active().data_home(), sandbox.home() / ".local/share");
  sandbox.unset_env("XDG_DATA_HOME");
  EXPECT_EQ(engine::platform::active().data_home(), sandbox.home() / ".local/share");
}

TEST_F(LinuxPlatform, ExecutableLookupOrder) {
  struct Case {
    const char* label;
    std::optional<std::string> custom;  // relative to the sandbox root
    bool usr_bin;
    bool usr_lib;
    bool on_path;                             // a claude-desktop on PATH
    std::optional<std::string> which_output;  // a fake `which` prints this; none: the real one
    std::optional<std::string> expected;      // relative to the sandbox root
  };
  const Case cases[] = {
      {"custom first", "opt/claude", true, true, false, std::nullopt, "opt/claude"},
      {"custom through a link is resolved", "links/claude", true, false, false, std::nullopt, "opt/claude"},
      {"custom missing", "opt/gone", true, true, false, std::nullopt, "system/usr/bin/claude-desktop"},
      {"custom a directory", "opt", false, true, false, std::nullopt, "system/usr/lib/claude-desktop/claude-desktop"},
      {"empty custom", "", false, true, true, std::nullopt, "system/usr/lib/claude-desktop/claude-desktop"},
      {"found on PATH", std::nullopt, false, false, true, std::nullopt, "bin/claude-desktop"},
      {"which: first line, trimmed", std::nullopt, false, false, false, "  {root}/opt/claude \r\n/other\n", "opt/claude"},
      {"which names no file", std::nullopt, false, false, false, "{root}/opt/gone\n", std::nullopt},
      {"which prints nothing", std::nullopt, false, false, false, "\n", std::nullopt},
      {"nothing anywhere", std::nullopt, false, false, false, std::nullopt, std::nullopt},
  };
  const stdfs::path root = sandbox.root();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    engine::linux::forget_bin();
    stdfs::remove_all(system);
    stdfs::remove_all(root / "links");
    stdfs::remove(sandbox.bin() / "which");
    stdfs::remove(sandbox.bin() / "claude-desktop");
    sandbox.fake_at(root / "opt" / "claude");
    stdfs::create_directories(root / "links");
    stdfs::create_symlink(root / "opt" / "claude", root / "links" / "claude");
    if (c.usr_bin) sandbox.fake_at(system / "usr/bin/claude-desktop");
    if (c.usr_lib) sandbox.fake_at(system / "usr/lib/claude-desktop/claude-desktop");
    if (c.on_path) sandbox.fake("claude-desktop");
    if (c.which_output) {
      std::string out = *c.which_output;
      if (size_t at = out.find("{root}"); at != std::string::npos) out.replace(at, 6, root.string());
      sandbox.fake("which", FakeSpec{.stdout_text = out});
    }
    std::optional<std::string> custom;
    if (c.custom) custom = c.custom->empty() ? "" : (root / *c.custom).string();
    ASSERT_TRUE(engine::desktop_prefs::set_custom_exe(custom));

    auto found = Linux::bin();
    EXPECT_EQ(found, c.expected ? std::optional<stdfs::path>(root / *c.expected) : std::nullopt);
    EXPECT_EQ(Linux::from_environment().claude_found(), c.expected.has_value());
  }
}

TEST_F(LinuxPlatform, TheLookupIsKeptUntilForgotten) {
  EXPECT_EQ(Linux::bin(), std::nullopt);
  sandbox.fake_at(system / "usr/bin/claude-desktop");
  ASSERT_TRUE(engine::desktop_prefs::set_custom_exe((sandbox.bin() / "x").string()));
  // A missing executable stays missing, and a new choice is not seen, until a repair forgets it.
  EXPECT_EQ(Linux::bin(), std::nullopt);
  EXPECT_FALSE(Linux::from_environment().claude_found());
  engine::linux::forget_bin();
  EXPECT_EQ(Linux::bin(), system / "usr/bin/claude-desktop");
  stdfs::remove(system / "usr/bin/claude-desktop");
  EXPECT_EQ(Linux::bin(), system / "usr/bin/claude-desktop");
}

TEST_F(LinuxPlatform, ConcurrentFirstLookupsShareOneSearch) {
  sandbox.fake("which", FakeSpec{.script = "sleep 0.1; exit 1"});
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([] { EXPECT_EQ(Linux::bin(), std::nullopt); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sandbox.calls("which").size(), 1u);
}

TEST_F(LinuxPlatform, LinkRoutingGoesThroughTheDataHomeAndTheLookup) {
  sandbox.fake("update-desktop-database");
  sandbox.fake("xdg-mime", FakeSpec{.script = "printf '[Default Applications]\\n%s=%s\\n' \"$3\" \"$2\" > '" +
                                              (sandbox.config_home() / "mimeapps.list").string() + "'"});
  Linux linux = engine::platform::active();
  EXPECT_EQ(linux.set_deeplink_broker(true).error(), "Claude Desktop not found.");
  EXPECT_FALSE(linux.deeplink_status().enabled);

  stdfs::path bin = sandbox.fake_at(system / "usr/bin/claude-desktop");
  engine::linux::forget_bin();
  ASSERT_TRUE(linux.set_deeplink_broker(true));
  auto status = engine::platform::active().deeplink_status();
  EXPECT_TRUE(status.active);
  EXPECT_TRUE(status.broker_installed);
  EXPECT_NE(Sandbox::read(sandbox.data_home() / "lumivara/lumivara-link.sh").find(bin.string()), std::string::npos);

  ASSERT_TRUE(engine::platform::active().set_deeplink_broker(false));
  status = engine::platform::active().deeplink_status();
  EXPECT_FALSE(status.enabled);
  EXPECT_EQ(status.current_handler, "com.anthropic.Claude.desktop");
}
