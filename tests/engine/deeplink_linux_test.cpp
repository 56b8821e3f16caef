#include "engine/deeplink_linux.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/json.h"
#include "engine/common/text.h"
#include "engine/linux/linux.h"
#include "engine/linux/linux_paths.h"
#include "eventually.h"
#include "sandbox.h"
#include "threads.h"

namespace deeplink = engine::deeplink_linux;
namespace paths = engine::linux_paths;
namespace stdfs = std::filesystem;
using support::FakeSpec;
using support::Sandbox;

namespace {

using support::Ran;
using support::run;

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// A rewrite through a temporary file and a rename gives the path a new inode.
FileId id_of(const stdfs::path& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

unsigned mode_of(const stdfs::path& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool is_file(const stdfs::path& path) { return stdfs::is_regular_file(path); }

const std::string k_mime = "x-scheme-handler/claude";

std::string mimeapps(const std::string& handler) {
  return "[Added Associations]\n" + k_mime + "=elsewhere.desktop;\n\n[Default Applications]\n" + k_mime + "=" +
         handler + "\n";
}

class DeepLink : public support::SandboxTest {
 protected:
  void SetUp() override {
    data = sandbox.data_home();
    bin = sandbox.fake_at(sandbox.root() / "opt" / "claude-desktop");
    fake_xdg_mime();
    sandbox.fake("update-desktop-database");
    deeplink::forget_handler_memory();
  }

  // A stand-in for xdg-mime that registers the handler the way the real one does, in
  // mimeapps.list, and notes which of the broker's files existed at that moment.
  void fake_xdg_mime(int status = 0, const std::string& output = "") {
    std::string script = "{ for f in '" + deeplink::enabled_marker_path(data).string() + "' '" +
                         deeplink::script_path(data).string() + "'; do [ -f \"$f\" ] && printf 1 || printf 0; done;" +
                         " echo; } >> '" + state_log().string() + "'\n";
    // The script takes the fake's place, so it gives the exit status.
    if (status == 0)
      script += "printf '[Default Applications]\\n%s=%s\\n' \"$3\" \"$2\" > '" +
                (sandbox.config_home() / "mimeapps.list").string() + "'\n";
    else
      script += "exit " + std::to_string(status) + "\n";
    sandbox.fake("xdg-mime", FakeSpec{.stderr_text = output, .script = script});
  }

  stdfs::path state_log() const { return sandbox.root() / "xdg-mime.state"; }

  // Each xdg-mime call's arguments with the state of marker and script at that moment
  // ("10": marker present, script gone).
  std::vector<std::pair<std::vector<std::string>, std::string>> xdg_mime_calls() const {
    std::vector<std::pair<std::vector<std::string>, std::string>> out;
    auto calls = sandbox.calls("xdg-mime");
    std::string states = Sandbox::read(state_log());
    for (size_t i = 0; i < calls.size(); ++i) out.emplace_back(calls[i].args(), states.substr(i * 3, 2));
    return out;
  }

  std::vector<std::string> handler_args(const std::string& entry) const { return {"default", entry, k_mime}; }

  void register_handler(const std::string& handler) {
    Sandbox::write(sandbox.config_home() / "mimeapps.list", mimeapps(handler));
  }

  size_t cache_refreshes() const { return sandbox.calls("update-desktop-database").size(); }

  // The system's xdg-mime behind a fake that records each run, with the tools it uses; false
  // when the system has none.
  bool real_xdg_mime() {
    if (!stdfs::exists(k_system_xdg_mime)) return false;
    for (const char* tool : {"awk", "mv", "mkdir", "touch", "cut", "tr", "sed", "grep", "head", "readlink"})
      sandbox.use_real(tool);
    sandbox.fake("xdg-mime", FakeSpec{.script = std::string("exec ") + k_system_xdg_mime + " \"$@\""});
    return true;
  }
  static constexpr const char* k_system_xdg_mime = "/usr/bin/xdg-mime";

  stdfs::path data;
  stdfs::path bin;
};

}  // namespace

TEST_F(DeepLink, InstallWritesTheScriptAndTheEntry) {
  ASSERT_TRUE(deeplink::install(data, bin));
  EXPECT_TRUE(deeplink::installed(data));
  EXPECT_EQ(Sandbox::read(deeplink::script_path(data)),
            paths::broker_script_body(bin.string(), (data / "lumivara/.last-launched").string(),
                                      (data / "lumivara/desktop-launchers").string()));
  EXPECT_EQ(Sandbox::read(deeplink::entry_path(data)),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Lumivara Link\n"
            "Comment=Routes claude:// links so every profile can sign in\n"
            "Exec=\"" + (data / "lumivara/lumivara-link.sh").string() + "\" %u\n"
            "Icon=claude-desktop\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/claude;\n");
  EXPECT_EQ(mode_of(deeplink::script_path(data)), 0700u);
  EXPECT_EQ(mode_of(deeplink::entry_path(data)), 0644u);
  EXPECT_EQ(mode_of(data / "lumivara"), 0700u);
  auto refreshes = sandbox.calls("update-desktop-database");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].args(), std::vector<std::string>{(data / "applications").string()});
  EXPECT_TRUE(sandbox.calls("xdg-mime").empty());

  stdfs::remove(deeplink::entry_path(data));
  EXPECT_FALSE(deeplink::installed(data));
}

TEST_F(DeepLink, InstallWithoutTheCacheProgramStillSucceeds) {
  stdfs::remove(sandbox.bin() / "update-desktop-database");
  EXPECT_TRUE(deeplink::install(data, bin));
  EXPECT_TRUE(deeplink::installed(data));
}

TEST_F(DeepLink, EntryPassesTheDesktopFileValidator) {
  sandbox.use_real("desktop-file-validate");
  for (const stdfs::path& home : {data, sandbox.root() / "data 100% $HOME `id` \"q\" \\ 'x'"}) {
    SCOPED_TRACE(home.string());
    ASSERT_TRUE(deeplink::install(home, bin));
    Ran validated = run({"desktop-file-validate", deeplink::entry_path(home).string()}, sandbox.tmp());
    EXPECT_EQ(validated.status, 0) << validated.output;
    EXPECT_EQ(validated.output, "") << Sandbox::read(deeplink::entry_path(home));
  }
}

TEST_F(DeepLink, ALinkReachesTheProfileLaunchedLast) {
  sandbox.use_real("touch");
  // Data homes and an executable whose paths would run code if they reached the script unquoted;
  // the markers would land in the working directory, TMPDIR.
  const stdfs::path homes[] = {data, sandbox.root() / "d $(touch pwned1) `touch pwned2` \"q\" \\ 'x' ;touch pwned3"};
  for (const auto& home : homes) {
    SCOPED_TRACE(home.string());
    stdfs::path desktop = sandbox.fake_at(home / "opt $(touch pwned4)" / "claude-desktop");
    ASSERT_TRUE(engine::fs::private_dir(paths::launchers_dir(home)));
    for (const char* slug : {"work", "home"}) {
      ASSERT_TRUE(engine::fs::write_atomic(
          paths::launcher_path(home, slug),
          paths::launcher_body(slug, desktop.string(), paths::data_dir(home, slug).string(), std::nullopt,
                               paths::hint_path(home).string()),
          engine::linux_paths::k_script_writes));
    }
    ASSERT_TRUE(deeplink::install(home, desktop));

    const std::string link = "claude://claude.ai/login?code=a$b&state=`c`";
    for (const char* slug : {"home", "work", "home"}) {
      SCOPED_TRACE(slug);
      const std::string user_data = "--user-data-dir=" + paths::data_dir(home, slug).string();
      size_t before = sandbox.calls(desktop).size();
      ASSERT_EQ(run({paths::launcher_path(home, slug).string()}, sandbox.tmp()).status, 0);
      Ran routed = run({deeplink::script_path(home).string(), link}, sandbox.tmp());
      ASSERT_EQ(routed.status, 0) << routed.output;
      auto calls = sandbox.calls(desktop);
      ASSERT_EQ(calls.size(), before + 2);
      EXPECT_EQ(calls[before].args(), std::vector<std::string>{user_data});
      EXPECT_EQ(calls[before + 1].args(), (std::vector<std::string>{user_data, link}));
    }
  }
  std::vector<std::string> stray;
  for (const auto& entry : stdfs::directory_iterator(sandbox.tmp())) stray.push_back(entry.path().filename());
  EXPECT_EQ(stray, std::vector<std::string>{});
}

TEST_F(DeepLink, SetHandlerRunsXdgMimeAndReportsItsTrimmedOutput) {
  ASSERT_TRUE(deeplink::set_handler("lumivara-link.desktop"));
  ASSERT_EQ(sandbox.calls("xdg-mime").size(), 1u);
  EXPECT_EQ(sandbox.calls("xdg-mime")[0].args(), handler_args("lumivara-link.desktop"));

  fake_xdg_mime(4, "\n  xdg-mime: no method available for setting the default\n\n");
  EXPECT_EQ(deeplink::set_handler("x.desktop").error(),
            "Could not set the claude:// handler: xdg-mime: no method available for setting the default");

  stdfs::remove(sandbox.bin() / "xdg-mime");
  EXPECT_EQ(deeplink::set_handler("x.desktop").error(), "Could not set the claude:// handler: No such file or directory");
}

TEST_F(DeepLink, HandlerFromFilesReadsDesktopFilesFirst) {
  struct Case {
    const char* label;
    std::optional<std::string> current_desktop;
    std::map<std::string, std::string> files;  // in the config home
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"none", "ubuntu:GNOME", {}, std::nullopt},
      {"only the common file", "ubuntu:GNOME", {{"mimeapps.list", mimeapps("common.desktop")}}, "common.desktop"},
      {"second desktop before the common file",
       "ubuntu:GNOME",
       {{"gnome-mimeapps.list", mimeapps("gnome.desktop")}, {"mimeapps.list", mimeapps("common.desktop")}},
       "gnome.desktop"},
      {"first desktop first",
       "ubuntu:GNOME",
       {{"ubuntu-mimeapps.list", mimeapps("ubuntu.desktop")}, {"gnome-mimeapps.list", mimeapps("gnome.desktop")}},
       "ubuntu.desktop"},
      {"a file with only empty entries gives way",
       "ubuntu:GNOME",
       {{"ubuntu-mimeapps.list", "[Default Applications]\n" + k_mime + "= ; ;\n"},
        {"gnome-mimeapps.list", mimeapps("gnome.desktop")}},
       "gnome.desktop"},
      {"a file without the key gives way",
       "ubuntu:GNOME",
       {{"ubuntu-mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop\n"},
        {"mimeapps.list", mimeapps("common.desktop")}},
       "common.desktop"},
      {"items trimmed, empty ones skipped",
       " Ubuntu :: GNOME ",
       {{"ubuntu-mimeapps.list", mimeapps("ubuntu.desktop")}},
       "ubuntu.desktop"},
      {"upper-case file names are not read",
       "GNOME",
       {{"GNOME-mimeapps.list", mimeapps("upper.desktop")}, {"mimeapps.list", mimeapps("common.desktop")}},
       "common.desktop"},
      {"no desktop", std::nullopt, {{"gnome-mimeapps.list", mimeapps("gnome.desktop")}}, std::nullopt},
      {"an unreadable file is skipped",
       "GNOME",
       {{"gnome-mimeapps.list/", ""}, {"mimeapps.list", mimeapps("common.desktop")}},
       "common.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(sandbox.config_home());
    stdfs::create_directories(sandbox.config_home());
    for (const auto& [name, text] : c.files) {
      if (name.ends_with('/')) stdfs::create_directories(sandbox.config_home() / name);
      else Sandbox::write(sandbox.config_home() / name, text);
    }
    if (c.current_desktop) sandbox.set_env("XDG_CURRENT_DESKTOP", *c.current_desktop);
    else sandbox.unset_env("XDG_CURRENT_DESKTOP");
    EXPECT_EQ(deeplink::handler_from_files(), c.expected);
  }
}

TEST_F(DeepLink, TheHandlerIsReadAsXdgMimeQueryDefaultResolvesIt) {
  if (!real_xdg_mime()) GTEST_SKIP() << "the system's xdg-mime (Debian's xdg-utils) is not installed";
  const stdfs::path config_dirs = sandbox.root() / "config-dirs";
  const stdfs::path data_dirs = sandbox.root() / "data-dirs";
  sandbox.set_env("XDG_CONFIG_DIRS", config_dirs.string());
  sandbox.set_env("XDG_DATA_DIRS", data_dirs.string());
  sandbox.set_env("XDG_CURRENT_DESKTOP", "GNOME");
  // Every handler named is installed, as xdg-mime takes only one whose entry and program it finds.
  for (const char* id : {"config-gnome.desktop", "config.desktop", "config-dirs.desktop", "data-gnome.desktop",
                         "data.desktop", "data-dirs.desktop"})
    Sandbox::write(data / "applications" / id, "[Desktop Entry]\nType=Application\nName=A\nExec=/bin/true %u\n");
  struct Case {
    const char* label;
    std::map<stdfs::path, std::string> files;  // each naming its handler
  };
  const stdfs::path config_home = sandbox.config_home();
  const stdfs::path data_apps = data / "applications";
  const Case cases[] = {
      {"none", {}},
      {"the system's data folders", {{data_dirs / "applications/mimeapps.list", "data-dirs.desktop"}}},
      {"the data home before the system's",
       {{data_apps / "mimeapps.list", "data.desktop"}, {data_dirs / "applications/mimeapps.list", "data-dirs.desktop"}}},
      {"the desktop's own in the data home first",
       {{data_apps / "gnome-mimeapps.list", "data-gnome.desktop"}, {data_apps / "mimeapps.list", "data.desktop"}}},
      {"the system's configuration before the data home",
       {{config_dirs / "mimeapps.list", "config-dirs.desktop"}, {data_apps / "gnome-mimeapps.list", "data-gnome.desktop"}}},
      {"the configuration home before the system's",
       {{config_home / "mimeapps.list", "config.desktop"}, {config_dirs / "mimeapps.list", "config-dirs.desktop"}}},
      {"the desktop's own in the configuration home first",
       {{config_home / "gnome-mimeapps.list", "config-gnome.desktop"}, {config_home / "mimeapps.list", "config.desktop"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const stdfs::path& dir : {config_home, config_dirs, data_dirs / "applications"}) stdfs::remove_all(dir);
    stdfs::remove(data_apps / "mimeapps.list");
    stdfs::remove(data_apps / "gnome-mimeapps.list");
    for (const auto& [file, handler] : c.files) Sandbox::write(file, mimeapps(handler));
    const Ran queried = run({"xdg-mime", "query", "default", k_mime}, sandbox.tmp());
    ASSERT_EQ(queried.status, 0) << queried.output;
    const std::string answer(engine::text::trim(queried.output));
    EXPECT_EQ(deeplink::handler_from_files(), answer.empty() ? std::nullopt : std::optional(answer));
  }
}

TEST_F(DeepLink, TakingTheSchemeBackRunsXdgMimeOncePerChangeOfItsFiles) {
  // A clock of the test's own for how long an unchanged set of files spares a run.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  {
    std::lock_guard lock(deeplink::HANDLER_MEMORY.mutex);
    deeplink::HANDLER_MEMORY.clock = [now] { return *now; };
  }
  struct Restore {
    ~Restore() {
      deeplink::forget_handler_memory();
      std::lock_guard lock(deeplink::HANDLER_MEMORY.mutex);
      deeplink::HANDLER_MEMORY.clock = std::chrono::steady_clock::now;
    }
  } restore;
  enum class XdgMime { System, SystemOnGnome, WritesNothing };
  struct Case {
    const char* label;
    XdgMime xdg_mime;
    bool taken;                // whether the broker is the handler read back once set
    const char* said;          // what standard error says of it, once
    const char* other_change;  // a file it depends on, changed by another program
  };
  const std::string gnome_list = (sandbox.config_home() / "gnome-mimeapps.list").string();
  const std::string common_list = (sandbox.config_home() / "mimeapps.list").string();
  const Case cases[] = {
      {"the system's xdg-mime", XdgMime::System, true, nullptr, "mimeapps.list"},
      {"the system's on GNOME, whose own file names another handler", XdgMime::SystemOnGnome, false,
       "claude:// links stay with com.anthropic.Claude.desktop, which", "gnome-mimeapps.list"},
      {"an xdg-mime that writes nothing", XdgMime::WritesNothing, false, "no mimeapps.list names it",
       "mimeapps.list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    deeplink::forget_handler_memory();
    stdfs::remove_all(sandbox.config_home());
    stdfs::create_directories(sandbox.config_home());
    sandbox.unset_env("XDG_CURRENT_DESKTOP");
    if (c.xdg_mime == XdgMime::WritesNothing) {
      sandbox.fake("xdg-mime");
    } else if (!real_xdg_mime()) {
      GTEST_SKIP() << "the system's xdg-mime (Debian's xdg-utils) is not installed";
    }
    if (c.xdg_mime == XdgMime::SystemOnGnome) {
      sandbox.set_env("XDG_CURRENT_DESKTOP", "GNOME");
      Sandbox::write(gnome_list, mimeapps("com.anthropic.Claude.desktop"));
    }
    ASSERT_TRUE(deeplink::install(data, bin));
    Sandbox::write(deeplink::enabled_marker_path(data), "1");
    const size_t before = sandbox.calls("xdg-mime").size();
    auto runs = [&] { return sandbox.calls("xdg-mime").size() - before; };
    auto ticks = [&](int count) {
      for (int i = 0; i < count; ++i) deeplink::reassert(data, bin);
    };

    testing::internal::CaptureStderr();
    ticks(12);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(runs(), 1u);
    EXPECT_EQ(deeplink::status(data).active, c.taken);
    if (c.said) {
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, "");
    }
    for (const auto& call : sandbox.calls("xdg-mime")) EXPECT_EQ(call.args(), handler_args("lumivara-link.desktop"));

    // Another program writes a file the handler is read from: the next one sets it once again.
    Sandbox::write(sandbox.config_home() / c.other_change, mimeapps("other.desktop"));
    testing::internal::CaptureStderr();
    ticks(12);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(runs(), 2u);

    // Nothing changes for a long while: set once more, unless it took.
    *now += deeplink::k_set_again_after;
    testing::internal::CaptureStderr();
    ticks(12);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(runs(), c.taken ? 2u : 3u);
  }
}

TEST_F(DeepLink, ConfigHomeMustBeAbsolute) {
  Sandbox::write(sandbox.home() / ".config" / "mimeapps.list", mimeapps("home.desktop"));
  Sandbox::write(sandbox.config_home() / "mimeapps.list", mimeapps("xdg.desktop"));
  Sandbox::write(sandbox.tmp() / "config" / "mimeapps.list", mimeapps("relative.desktop"));
  EXPECT_EQ(deeplink::handler_from_files(), "xdg.desktop");
  // A relative value would name TMPDIR/config from here.
  const stdfs::path cwd = stdfs::current_path();
  stdfs::current_path(sandbox.tmp());
  for (const char* value : {"config", "", " /x"}) {
    SCOPED_TRACE(value);
    sandbox.set_env("XDG_CONFIG_HOME", value);
    EXPECT_EQ(deeplink::handler_from_files(), "home.desktop");
  }
  stdfs::current_path(cwd);
  sandbox.unset_env("XDG_CONFIG_HOME");
  EXPECT_EQ(deeplink::handler_from_files(), "home.desktop");
}

TEST_F(DeepLink, StatusReportsMarkerFilesAndHandler) {
  struct Case {
    const char* label;
    bool marker;
    bool files;
    std::optional<std::string> handler;
    const char* json;
  };
  const Case cases[] = {
      {"nothing", false, false, std::nullopt,
       R"({"supported":true,"enabled":false,"broker_installed":false,"current_handler":null,"active":false})"},
      {"on and registered", true, true, "lumivara-link.desktop",
       R"({"supported":true,"enabled":true,"broker_installed":true,"current_handler":"lumivara-link.desktop","active":true})"},
      {"on, another handler", true, true, "other.desktop",
       R"({"supported":true,"enabled":true,"broker_installed":true,"current_handler":"other.desktop","active":false})"},
      {"registered but off", false, true, "lumivara-link.desktop",
       R"({"supported":true,"enabled":false,"broker_installed":true,"current_handler":"lumivara-link.desktop","active":false})"},
      {"on, files gone", true, false, "lumivara-link.desktop",
       R"({"supported":true,"enabled":true,"broker_installed":false,"current_handler":"lumivara-link.desktop","active":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(data / "lumivara");
    stdfs::remove_all(data / "applications");
    stdfs::remove(sandbox.config_home() / "mimeapps.list");
    if (c.files) {
      ASSERT_TRUE(deeplink::install(data, bin));
    }
    if (c.marker) Sandbox::write(deeplink::enabled_marker_path(data), "1");
    if (c.handler) register_handler(*c.handler);
    EXPECT_EQ(engine::json::compact(deeplink::to_json(deeplink::status(data))), c.json);
  }
  // Only a regular file counts as the marker.
  stdfs::remove(deeplink::enabled_marker_path(data));
  stdfs::create_directories(deeplink::enabled_marker_path(data));
  EXPECT_FALSE(deeplink::status(data).enabled);
}

TEST_F(DeepLink, SwitchingOnInstallsRegistersThenMarks) {
  ASSERT_TRUE(deeplink::set_enabled(data, true, bin));
  auto calls = xdg_mime_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, handler_args("lumivara-link.desktop"));
  EXPECT_EQ(calls[0].second, "01");  // script written, marker not yet
  EXPECT_TRUE(is_file(deeplink::enabled_marker_path(data)));
  EXPECT_EQ(Sandbox::read(deeplink::decided_marker_path(data)), "1");
  EXPECT_EQ(Sandbox::read(deeplink::enabled_marker_path(data)), "1");
  EXPECT_EQ(mode_of(data / "lumivara"), 0700u);
  EXPECT_TRUE(deeplink::status(data).active);
}

TEST_F(DeepLink, SwitchingOnWithoutClaudeDesktopOnlyRecordsTheChoice) {
  EXPECT_EQ(deeplink::set_enabled(data, true, std::nullopt).error(), "Claude Desktop not found.");
  EXPECT_TRUE(is_file(deeplink::decided_marker_path(data)));
  EXPECT_FALSE(stdfs::exists(deeplink::enabled_marker_path(data)));
  EXPECT_FALSE(stdfs::exists(deeplink::script_path(data)));
  EXPECT_TRUE(sandbox.calls("xdg-mime").empty());
  // A choice was made: profile creation no longer switches routing on.
  EXPECT_FALSE(deeplink::auto_enable_if_needed(data, 1, bin));
  EXPECT_FALSE(stdfs::exists(deeplink::enabled_marker_path(data)));
}

TEST_F(DeepLink, SwitchingOnWhenXdgMimeFailsLeavesTheFilesButNoMarker) {
  fake_xdg_mime(3, "cannot\n");
  EXPECT_EQ(deeplink::set_enabled(data, true, bin).error(), "Could not set the claude:// handler: cannot");
  EXPECT_TRUE(deeplink::installed(data));
  EXPECT_FALSE(stdfs::exists(deeplink::enabled_marker_path(data)));
  EXPECT_TRUE(is_file(deeplink::decided_marker_path(data)));
}

TEST_F(DeepLink, SwitchingOffUnmarksRestoresThenRemovesTheFiles) {
  ASSERT_TRUE(deeplink::set_enabled(data, true, bin));
  size_t refreshes = cache_refreshes();
  ASSERT_TRUE(deeplink::set_enabled(data, false, bin));
  auto calls = xdg_mime_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].first, handler_args("com.anthropic.Claude.desktop"));
  EXPECT_EQ(calls[1].second, "01");  // marker already gone, broker files not yet
  EXPECT_FALSE(stdfs::exists(deeplink::enabled_marker_path(data)));
  EXPECT_FALSE(stdfs::exists(deeplink::script_path(data)));
  EXPECT_FALSE(stdfs::exists(deeplink::entry_path(data)));
  EXPECT_TRUE(is_file(deeplink::decided_marker_path(data)));
  EXPECT_EQ(cache_refreshes(), refreshes + 1);
  EXPECT_EQ(deeplink::handler_from_files(), "com.anthropic.Claude.desktop");
}

TEST_F(DeepLink, SwitchingOffWhenXdgMimeFailsStillEndsRouting) {
  ASSERT_TRUE(deeplink::set_enabled(data, true, bin));
  fake_xdg_mime(1, "no\n");
  EXPECT_EQ(deeplink::set_enabled(data, false, bin).error(), "Could not set the claude:// handler: no");
  EXPECT_FALSE(stdfs::exists(deeplink::enabled_marker_path(data)));
  EXPECT_FALSE(stdfs::exists(deeplink::script_path(data)));
  EXPECT_FALSE(stdfs::exists(deeplink::entry_path(data)));
}

TEST_F(DeepLink, SwitchingOffWhenNeverOn) {
  EXPECT_TRUE(deeplink::set_enabled(data, false, std::nullopt));
  auto calls = xdg_mime_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, handler_args("com.anthropic.Claude.desktop"));
  EXPECT_EQ(cache_refreshes(), 1u);
  EXPECT_TRUE(is_file(deeplink::decided_marker_path(data)));
}

TEST_F(DeepLink, SwitchingOffStopsWhenTheMarkerCannotBeRemoved) {
  Sandbox::write(deeplink::enabled_marker_path(data) / "inside", "");
  EXPECT_EQ(deeplink::set_enabled(data, false, bin).error(), "Could not turn link routing off: Directory not empty");
  EXPECT_TRUE(sandbox.calls("xdg-mime").empty());
  EXPECT_EQ(cache_refreshes(), 0u);
}

TEST_F(DeepLink, AutoEnableActsOnceAndAgainAfterAFailedAttempt) {
  EXPECT_FALSE(deeplink::auto_enable_if_needed(data, 0, bin));
  EXPECT_FALSE(stdfs::exists(data / "lumivara"));

  // No Claude Desktop: the attempt fails and leaves the choice open.
  EXPECT_FALSE(deeplink::auto_enable_if_needed(data, 1, std::nullopt));
  EXPECT_FALSE(stdfs::exists(deeplink::decided_marker_path(data)));
  EXPECT_FALSE(stdfs::exists(deeplink::enabled_marker_path(data)));

  // xdg-mime fails: the same.
  fake_xdg_mime(1, "no");
  EXPECT_FALSE(deeplink::auto_enable_if_needed(data, 1, bin));
  EXPECT_FALSE(stdfs::exists(deeplink::decided_marker_path(data)));

  fake_xdg_mime();
  EXPECT_TRUE(deeplink::auto_enable_if_needed(data, 2, bin));
  EXPECT_TRUE(deeplink::status(data).active);
  ASSERT_EQ(sandbox.calls("xdg-mime").size(), 1u);

  // Already on, and decided: never again, not even after the user turns it off.
  EXPECT_FALSE(deeplink::auto_enable_if_needed(data, 3, bin));
  ASSERT_TRUE(deeplink::set_enabled(data, false, bin));
  EXPECT_FALSE(deeplink::auto_enable_if_needed(data, 4, bin));
  EXPECT_FALSE(stdfs::exists(deeplink::enabled_marker_path(data)));
  EXPECT_EQ(sandbox.calls("xdg-mime").size(), 2u);
}

TEST_F(DeepLink, ReassertDoesNothingWhileRoutingIsOff) {
  register_handler("other.desktop");
  deeplink::reassert(data, bin);
  EXPECT_TRUE(sandbox.calls("xdg-mime").empty());
  EXPECT_FALSE(stdfs::exists(data / "lumivara"));
}

TEST_F(DeepLink, ReassertCases) {
  enum class Files { Current, Missing, ScriptEdited, EntryEdited, OtherBin };
  struct Case {
    const char* label;
    Files files;
    bool bin_known;
    const char* handler;
    bool rewritten;   // the broker files were written again
    bool registered;  // xdg-mime was asked to make the broker the handler
  };
  const Case cases[] = {
      {"all in place", Files::Current, true, "lumivara-link.desktop", false, false},
      {"another handler", Files::Current, true, "other.desktop", false, true},
      {"another handler, no executable", Files::Current, false, "other.desktop", false, true},
      {"files missing, no executable", Files::Missing, false, "other.desktop", false, false},
      {"files missing", Files::Missing, true, "other.desktop", true, true},
      {"files missing, still registered", Files::Missing, true, "lumivara-link.desktop", true, false},
      {"script edited by hand", Files::ScriptEdited, true, "lumivara-link.desktop", true, false},
      {"entry edited by hand", Files::EntryEdited, true, "lumivara-link.desktop", true, false},
      {"script edited, no executable", Files::ScriptEdited, false, "lumivara-link.desktop", false, false},
      {"executable moved", Files::OtherBin, true, "lumivara-link.desktop", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(data);
    stdfs::remove(state_log());
    fake_xdg_mime();
    sandbox.fake("update-desktop-database");
    ASSERT_TRUE(deeplink::install(data, c.files == Files::OtherBin ? sandbox.root() / "old" / "claude-desktop" : bin));
    Sandbox::write(deeplink::enabled_marker_path(data), "1");
    if (c.files == Files::Missing) {
      stdfs::remove(deeplink::script_path(data));
    } else if (c.files == Files::ScriptEdited) {
      Sandbox::write(deeplink::script_path(data), Sandbox::read(deeplink::script_path(data)) + "# edited\n");
    } else if (c.files == Files::EntryEdited) {
      Sandbox::write(deeplink::entry_path(data), "[Desktop Entry]\n");
    }
    register_handler(c.handler);
    const FileId script_before = id_of(deeplink::script_path(data));
    const FileId entry_before = id_of(deeplink::entry_path(data));

    deeplink::reassert(data, c.bin_known ? std::optional<stdfs::path>(bin) : std::nullopt);

    EXPECT_EQ(id_of(deeplink::script_path(data)) != script_before && id_of(deeplink::entry_path(data)) != entry_before,
              c.rewritten);
    if (c.rewritten) {
      EXPECT_EQ(Sandbox::read(deeplink::script_path(data)), deeplink::script_text(data, bin));
      EXPECT_EQ(Sandbox::read(deeplink::entry_path(data)), deeplink::entry_text(data));
    }
    auto calls = xdg_mime_calls();
    ASSERT_EQ(calls.size(), c.registered ? 1u : 0u);
    if (c.registered) {
      EXPECT_EQ(calls[0].first, handler_args("lumivara-link.desktop"));
    }
  }
}

TEST_F(DeepLink, ReclaimThreadReassertsThreeTimesAndEnds) {
  using namespace std::chrono_literals;
  EXPECT_EQ(deeplink::k_reassert_delays, (std::array<std::chrono::milliseconds, 3>{2s, 4s, 8s}));

  ASSERT_TRUE(deeplink::set_enabled(data, true, bin));
  const size_t switching_on = sandbox.calls("xdg-mime").size();
  // Another program keeps taking the scheme while the profile starts: every re-assert takes it
  // back.
  register_handler("other.desktop");
  // The thread's pauses are recorded instead of slept, for this test only.
  auto asked = std::make_shared<std::vector<std::chrono::milliseconds>>();
  auto asked_mutex = std::make_shared<std::mutex>();
  struct Recording {
    Recording(std::function<void(std::chrono::milliseconds)> record) {
      std::lock_guard lock(engine::linux::SEAMS.mutex);
      engine::linux::SEAMS.reassert_pause = std::move(record);
    }
    ~Recording() {
      std::lock_guard lock(engine::linux::SEAMS.mutex);
      engine::linux::SEAMS.reassert_pause = {};
    }
  } recording([this, asked, asked_mutex](std::chrono::milliseconds pause) {
    std::lock_guard lock(*asked_mutex);
    asked->push_back(pause);
    register_handler("other.desktop");
  });
  {
    stdfs::path home = data;  // the thread keeps its own copies
    engine::linux::Linux::reclaim_scheme_after_launch(home, bin);
  }
  auto calls = sandbox.wait_for_calls("xdg-mime", switching_on + 3);
  ASSERT_EQ(calls.size(), switching_on + 3);
  for (const auto& call : calls) EXPECT_EQ(call.args(), handler_args("lumivara-link.desktop"));
  // It ends by itself, before the test's sandbox and the process's state go.
  EXPECT_TRUE(support::eventually([] { return support::no_thread_named("lumivara-claim"); }, "the re-assert thread ended"));
  std::lock_guard lock(*asked_mutex);
  EXPECT_EQ(*asked, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s}));
}

// The thread is detached, so the process may exit while it pauses: from the exit on it re-asserts
// no more, as what a re-assert touches is being taken down. Run apart, as the exit is for good.
TEST_F(DeepLink, NoReassertStartsOnceTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(deeplink::set_enabled(data, true, bin));
  register_handler("other.desktop");
  const size_t before = sandbox.calls("xdg-mime").size();
  auto launch_and_exit = [&] {
    auto paused = std::make_shared<std::promise<void>>();
    auto exiting = std::make_shared<std::promise<void>>();
    std::shared_future<void> exit_begun = exiting->get_future().share();
    {
      std::lock_guard lock(engine::linux::SEAMS.mutex);
      engine::linux::SEAMS.reassert_pause = [paused, exit_begun](std::chrono::milliseconds) {
        if (exit_begun.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
        paused->set_value();
        exit_begun.wait();
      };
    }
    engine::linux::Linux::reclaim_scheme_after_launch(data, bin);
    paused->get_future().wait();
    engine::linux::Linux::end_reclaims();
    exiting->set_value();
    const bool ended = bool(support::eventually([] { return support::no_thread_named("lumivara-claim"); },
                                                "the re-assert thread ended"));
    std::exit(ended && sandbox.calls("xdg-mime").size() == before ? 0 : 1);
  };
  EXPECT_EXIT(launch_and_exit(), testing::ExitedWithCode(0), "");
}
