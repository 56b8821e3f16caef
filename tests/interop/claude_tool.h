#pragma once
// The real `claude` tool, as `scripts/dev setup` installs it into tests/interop/node_modules, run
// offline in a sandbox against loopback model servers and always through the launcher Lumivara
// wrote for the account: in print mode, or in a terminal that is a tmux session of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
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

namespace interop {

namespace stdfs = std::filesystem;
using support::eventually;
using support::Sandbox;

inline stdfs::path tool_path() {
  return stdfs::path(LUMIVARA_SOURCE_DIR) / "tests" / "interop" / "node_modules" / "@anthropic-ai" / "claude-code" /
         "bin" / "claude.exe";
}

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
    // this destructor runs.
    std::string tmux = "tmux -S '" + m_socket.string() + "'";
    std::string reaper = "( while kill -0 " + std::to_string(getpid()) + " 2>/dev/null; do sleep 1; done; " + tmux +
                         " kill-server ) </dev/null >/dev/null 2>&1 & ";
    sandbox.fake("xterm", support::FakeSpec{.script = reaper + "exec " + tmux +
                                                      " start-server \\; set-option -g remain-on-exit on \\; "
                                                      "set-option -g default-terminal xterm-256color \\; "
                                                      "new-session -d -s lumivara -x 160 -y 50 -c \"$PWD\" \"${@:2}\""});
  }
  ~Terminal() { (void)tmux({"kill-server"}); }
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

 private:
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

class ToolTest : public support::SandboxTest {
 protected:
  void SetUp() override {
    if (!stdfs::is_regular_file(tool_path()))
      GTEST_SKIP() << "the claude tool is not installed (scripts/dev setup runs npm ci in tests/interop)";
    // Lumivara's launchers find the tool here, as they would find an installed one.
    sandbox.set_env("CLAUDE_CLI_BIN", tool_path().string());
    // Offline: no update checks, reports or other traffic than the model server's.
    for (const char* name : {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_TELEMETRY", "DISABLE_AUTOUPDATER",
                             "DISABLE_ERROR_REPORTING"})
      sandbox.set_env(name, "1");
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",
                             "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX"})
      sandbox.unset_env(name);
    sandbox.set_env("TERM", "xterm-256color");
    stdfs::create_directories(project());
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

  // The account's launcher with `args`, in the project folder.
  Printed run_tool(const std::string& slug, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"-c", "cd \"$0\" && exec \"$@\"", project().string(), launcher(slug)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = engine::platform::run_captured("bash", argv);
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
