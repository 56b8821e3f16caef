#pragma once
// The real `claude` tool in every version the suite covers, as `scripts/dev setup` installs each
// into its folder under tests/interop/versions/, run offline in a sandbox against loopback model
// servers and always through the launcher Lumivara wrote for the account: in print mode, or in a
// terminal that is a tmux session of the test's own. A test file runs its cases in every version:
//
//   TEST_P(MyInterop, Something) { ... version() ... }
//   LUMIVARA_IN_EVERY_TOOL_VERSION(MyInterop);
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/cli/cli.h"
#include "engine/cli/imp_linux.h"
#include "engine/common/process.h"
#include "eventually.h"
#include "model_server.h"
#include "sandbox.h"

#ifndef LUMIVARA_TOOL_VERSIONS
#error "LUMIVARA_TOOL_VERSIONS must list the folders of tests/interop/versions"
#endif

namespace interop {

namespace stdfs = std::filesystem;
using support::eventually;
using support::Sandbox;

// One version of the tool, "2.1.351", installed under tests/interop/versions/<number>/.
struct ToolVersion {
  std::string number;

  std::vector<int> parts() const {
    std::vector<int> out;
    std::istringstream in(number);
    for (std::string part; std::getline(in, part, '.');) out.push_back(std::stoi(part));
    return out;
  }
  // Older than `other`: for a case where an older version behaves otherwise.
  bool before(const ToolVersion& other) const { return parts() < other.parts(); }
  stdfs::path bin() const {
    return stdfs::path(LUMIVARA_SOURCE_DIR) / "tests" / "interop" / "versions" / number / "node_modules" / ".bin" /
           "claude";
  }
};

inline void PrintTo(const ToolVersion& version, std::ostream* out) { *out << version.number; }

// Every version the suite covers, newest first.
inline std::vector<ToolVersion> tool_versions() {
  std::vector<ToolVersion> versions;
  std::istringstream in(LUMIVARA_TOOL_VERSIONS);
  for (std::string number; std::getline(in, number, ',');) versions.push_back({number});
  std::sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) { return b.before(a); });
  return versions;
}

// "v2_1_351": a test's name tells the version it ran.
inline std::string version_name(const testing::TestParamInfo<ToolVersion>& info) {
  std::string name = "v" + info.param.number;
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

#define LUMIVARA_IN_EVERY_TOOL_VERSION(suite) \
  INSTANTIATE_TEST_SUITE_P(Tool, suite, ::testing::ValuesIn(::interop::tool_versions()), ::interop::version_name)

// What a run of the tool in print mode gave: its streams apart, and its standard output read as
// the JSON of `--output-format json` (null when it is none).
struct Printed {
  bool success = false;
  std::string out, err;
  nlohmann::json result;

  std::string text() const { return result.is_object() ? result.value("result", "") : ""; }
  std::string session() const { return result.is_object() ? result.value("session_id", "") : ""; }
};

// The terminal that Lumivara starts: an `xterm` on the sandbox's PATH that runs its command in a
// detached tmux session, whose screen the test reads and types into. Its programs see an xterm,
// as in the terminals people use, and a pane stays on screen after its command ended.
class Terminal {
 public:
  explicit Terminal(Sandbox& sandbox) : m_socket(sandbox.root() / "tmux.sock") {
    sandbox.use_real("tmux");
    // The server goes with the test's process, also when a time limit ends that process before
    // this destructor runs, and so does what runs in its pane: the older versions of the tool
    // outlive the hangup of their terminal.
    std::string tmux = "tmux -S '" + m_socket.string() + "'";
    std::string reaper = "( while kill -0 " + std::to_string(getpid()) + " 2>/dev/null; do sleep 1; done; " +
                         end_panes(tmux) + "; " + tmux + " kill-server ) </dev/null >/dev/null 2>&1 & ";
    sandbox.fake("xterm", support::FakeSpec{.script = reaper + "exec " + tmux +
                                                      " start-server \\; set-option -g remain-on-exit on \\; "
                                                      "set-option -g default-terminal xterm-256color \\; "
                                                      "new-session -d -s lumivara -x " + std::to_string(k_width) + " -y 50 -c \"$PWD\" \"${@:2}\""});
  }
  ~Terminal() {
    (void)engine::platform::run_captured("bash", {"-c", end_panes("tmux -S '" + m_socket.string() + "'")});
    (void)tmux({"kill-server"});
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The screen and what scrolled off it.
  std::string screen() const { return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "lumivara"}); }
  // The screen alone, as it is now.
  std::string visible() const { return tmux({"capture-pane", "-p", "-J", "-t", "lumivara"}); }
  std::string title() const { return trimmed(tmux({"display-message", "-p", "-t", "lumivara", "#{pane_title}"})); }
  bool ended() const { return trimmed(tmux({"display-message", "-p", "-t", "lumivara", "#{pane_dead}"})) == "1"; }

  // Waits until the screen shows one of `texts`; the first one it shows, or none.
  std::optional<std::string> wait_for_any(const std::vector<std::string>& texts) const {
    std::optional<std::string> shown;
    EXPECT_TRUE(eventually(
        [&] {
          std::string now = screen();
          for (const auto& text : texts) {
            if (now.find(text) == std::string::npos) continue;
            shown = text;
            return true;
          }
          return false;
        },
        "the screen to show what was waited for"))
        << screen();
    return shown;
  }
  bool wait_for(const std::string& text) const { return wait_for_any({text}).has_value(); }

  // Types the text and waits until the screen shows it: keys that come at once read as a paste,
  // in which an Enter would be one more line.
  void type(const std::string& text) const {
    (void)tmux({"send-keys", "-t", "lumivara", "-l", text});
    EXPECT_TRUE(eventually([&] { return visible().find(text) != std::string::npos; }, "the typed text on the screen"))
        << visible();
  }
  // Presses a key by tmux's name ("Enter", "Down").
  void press(const std::string& key) const { (void)tmux({"send-keys", "-t", "lumivara", key}); }
  // Waits until the tool has drawn its screen again for a new width of the window (one column
  // less or more than before): from then on it has handled every key sent before. The tool's 1.0
  // releases draw typed text before their handler of keys has it, and an Enter that came in
  // between would send the empty line they had before, which they ignore.
  void settle() const {
    const int width = trimmed(tmux({"display-message", "-p", "-t", "lumivara", "#{window_width}"})) ==
                              std::to_string(k_width)
                          ? k_width - 1
                          : k_width;
    (void)tmux({"resize-window", "-t", "lumivara", "-x", std::to_string(width)});
    EXPECT_TRUE(eventually([&] { return last_rule() == width; }, "the tool to draw for the new width")) << visible();
  }

 private:
  static constexpr int k_width = 160;

  // How wide the last rule across the screen is, as every version draws one above and below its
  // input box; 0 when there is none.
  int last_rule() const {
    const std::string rule = "\u2500";
    int width = 0;
    std::istringstream in(visible());
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      size_t at = 0;
      while (at < line.size() && line.compare(at, rule.size(), rule) == 0) at += rule.size();
      if (at == line.size() && at >= 10 * rule.size()) width = static_cast<int>(at / rule.size());
    }
    return width;
  }

  // A command that ends every process of every pane: each pane's command leads a process group
  // that the launcher and the tool stay in.
  static std::string end_panes(const std::string& tmux) {
    return "for p in $(" + tmux + " list-panes -a -F '#{pane_pid}' 2>/dev/null); do kill -KILL -- -$p; done";
  }
  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  std::string tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-S", m_socket.string()});
    auto ran = engine::platform::run_captured("tmux", args);
    return ran ? ran->out : "";
  }

  stdfs::path m_socket;
};

// What a user's shell or desktop session may export for the tool, as its documentation suggests,
// all invented: a key, a sign-in, a server and a model of the user's own, of no account.
inline const std::string k_users_key = "sk-invented-users-own";
inline const std::string k_users_sign_in = "sk-ant-oat01-invented-users-own";
inline const std::string k_users_model = "model-users-own";

class ToolTest : public support::SandboxTest, public testing::WithParamInterface<ToolVersion> {
 protected:
  void SetUp() override {
    if (!stdfs::is_regular_file(version().bin()))
      GTEST_SKIP() << "the claude tool " << version().number << " is not installed (scripts/dev setup installs it)";
    // Lumivara's launchers find the tool here, as they would find an installed one; the older
    // versions are scripts for Node.js.
    sandbox.set_env("CLAUDE_CLI_BIN", version().bin().string());
    sandbox.use_real("node");
    // Offline: no update checks, reports or other traffic than the model server's.
    for (const char* name : {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_TELEMETRY", "DISABLE_AUTOUPDATER",
                             "DISABLE_ERROR_REPORTING"})
      sandbox.set_env(name, "1");
    // Nothing of the machine's own: a case that needs a user's exports makes them
    // (`export_users_own`).
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",
                             "ANTHROPIC_SMALL_FAST_MODEL", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDECODE",
                             "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX"})
      sandbox.unset_env(name);
    sandbox.set_env("TERM", "xterm-256color");
    stdfs::create_directories(project());
  }

  const ToolVersion& version() const { return GetParam(); }

  // The user's own key, sign-in, server (`users_server`) and model, exported where Lumivara and
  // every tool it starts inherit them.
  void export_users_own(const support::ModelServer& users_server) {
    sandbox.set_env("ANTHROPIC_API_KEY", k_users_key);
    sandbox.set_env("CLAUDE_CODE_OAUTH_TOKEN", k_users_sign_in);
    sandbox.set_env("ANTHROPIC_BASE_URL", users_server.base());
    sandbox.set_env("ANTHROPIC_MODEL", k_users_model);
  }

  // The folder the tool works in.
  stdfs::path project() const { return sandbox.root() / "project"; }
  stdfs::path account_dir(const std::string& slug) const { return sandbox.cli_root() / slug; }
  std::string launcher(const std::string& slug) const {
    return engine::cli::imp_linux::launcher_path(slug).string();
  }

  // An account made by Lumivara that talks to `server` with an invented key, as the provider
  // dialog saves it.
  void account_with(const std::string& name, const support::ModelServer& server, const std::string& key,
                    std::optional<std::string> model) {
    ASSERT_FALSE(server.base().empty()) << "the model server did not start";
    ASSERT_TRUE(engine::cli::create(name));
    ASSERT_TRUE(provide(name, server, key, std::move(model)));
  }
  engine::Status provide(const std::string& name, const support::ModelServer& server, const std::string& key,
                         std::optional<std::string> model) {
    engine::cli::ProviderConfig config;
    config.auth_mode = "api_key";
    config.base_url = server.base();
    config.api_key = key;
    config.model = std::move(model);
    return engine::cli::set_provider_config(name, config);
  }

  // The account's launcher with `args`, in the project folder, in a session of its own as a
  // shell's job would be: the tool's 2.0 ends some commands (`mcp add`) by signalling its whole
  // process group, which would otherwise be the test runner's.
  Printed run_tool(const std::string& slug, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"-w", "bash", "-c", "cd \"$0\" && exec \"$@\"", project().string(), launcher(slug)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = engine::platform::run_captured("/usr/bin/setsid", argv);
    Printed printed;
    if (!ran) return printed;
    printed.success = ran->success;
    printed.out = ran->out;
    printed.err = ran->err;
    printed.result = nlohmann::json::parse(ran->out, nullptr, false);
    return printed;
  }
  // `<launcher> -p <prompt> --output-format json <args>`.
  Printed print(const std::string& slug, const std::string& prompt, std::vector<std::string> args = {}) const {
    args.insert(args.begin(), {"-p", prompt, "--output-format", "json"});
    return run_tool(slug, args);
  }
};

}  // namespace interop
