// CLI accounts' launcher scripts: the text they are written with, what reaches the claude tool
// through them, their healing by a listing, and where the claude executable is looked for.
#include "engine/cli/cli.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "engine/cli/imp_linux.h"
#include "engine/common/process.h"
#include "engine/platform.h"
#include "eventually.h"
#include "sandbox.h"
#include "store_fixture.h"
#include "system_root.h"

using namespace engine::cli;
using cli_test::CliTest;
using cli_test::mode_of;
using support::FakeSpec;
using support::Sandbox;
namespace stdfs = std::filesystem;
namespace imp = engine::cli::imp_linux;

// ---- The claude executable ----

TEST_F(CliTest, ClaudeBinSearchOrder) {
  stdfs::path own = sandbox.fake_at(sandbox.root() / "opt" / "my claude");
  sandbox.set_env("CLAUDE_CLI_BIN", own.string());
  EXPECT_EQ(imp::claude_bin(), own);

  // A directory or a missing file is skipped; `which` is next.
  stdfs::path on_path = sandbox.fake("claude");
  for (std::string skipped : {sandbox.root().string(), (sandbox.root() / "nope").string(), std::string()}) {
    sandbox.set_env("CLAUDE_CLI_BIN", skipped);
    EXPECT_EQ(imp::claude_bin(), on_path) << skipped;
  }
  sandbox.unset_env("CLAUDE_CLI_BIN");
  stdfs::remove(on_path);

  stdfs::path local = sandbox.fake_at(sandbox.home() / ".claude" / "local" / "claude");
  EXPECT_EQ(imp::claude_bin(), local);
  stdfs::path user_bin = sandbox.fake_at(sandbox.home() / ".local" / "bin" / "claude");
  EXPECT_EQ(imp::claude_bin(), user_bin);
  EXPECT_EQ(imp::claude_bin_string(), user_bin.string());
  EXPECT_TRUE(available());
}

TEST_F(CliTest, NoClaudeAnywhere) {
  support::SystemRoot root{sandbox};
  EXPECT_EQ(imp::claude_bin(), std::nullopt);
  EXPECT_EQ(imp::claude_bin_string(), "claude");
  EXPECT_FALSE(available());

  // The system-wide places are looked up under the system root, /usr/local/bin first.
  stdfs::path system_bin = sandbox.fake_at(root.path() / "usr/bin/claude");
  EXPECT_EQ(imp::claude_bin(), system_bin);
  stdfs::path local_bin = sandbox.fake_at(root.path() / "usr/local/bin/claude");
  EXPECT_EQ(imp::claude_bin(), local_bin);
}

// ---- Launchers ----

class LauncherTest : public CliTest {
 protected:
  void SetUp() override {
    claude = sandbox.fake_at(sandbox.root() / "opt" / "claude",
                             FakeSpec{.record_env = {"CLAUDE_CONFIG_DIR", "CLAUDE_CODE_CHILD_SESSION"}});
    sandbox.set_env("CLAUDE_CLI_BIN", claude.string());
    sandbox.set_env("CLAUDE_CODE_CHILD_SESSION", "1");
  }
  // Runs the account's launcher under bash, its streams read apart: standard output, then
  // standard error.
  std::pair<std::string, std::string> run_launcher(const std::string& slug, const std::vector<std::string>& args) {
    std::vector<std::string> argv{launcher(slug).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = engine::platform::run_captured("bash", argv);
    EXPECT_TRUE(out && out->success) << (out ? out->err : out.error());
    return out ? std::pair(out->out, out->err) : std::pair<std::string, std::string>();
  }
  stdfs::path claude;
};

TEST_F(LauncherTest, NamesAndArgumentsReachClaudeIntact) {
  const std::string names[] = {
      R"(Bob "the" Builder)", "$HOME and ${PATH}", "`id` $(touch pwned)", R"(back\slash \\ \n \033)",
      "100% %s %n %%", "it's 'quoted'", "Ünïcødé — ok",
  };
  const std::vector<std::string> args{"--model", "a b", "$HOME", "`x`", "\"q\"", "--", "%s\\n"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(create(name).has_value());
    std::string slug = engine::platform::slugify(name);
    EXPECT_EQ(mode_of(launcher(slug)), 0755u);
    EXPECT_EQ(Sandbox::read(name_file(slug)), name);

    size_t before = sandbox.calls(claude).size();
    // The tool's output stays its own; the account line goes to standard error, and the title's
    // escape, which only a terminal reads, nowhere when that is no terminal.
    auto [out, err] = run_launcher(slug, args);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Lumivara account: " + name + "\n");
    auto calls = sandbox.calls(claude);
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().args(), args);
    EXPECT_EQ(calls.back().env["CLAUDE_CONFIG_DIR"], dir(slug).string());
    EXPECT_EQ(calls.back().env["CLAUDE_CODE_CHILD_SESSION"], std::nullopt);
  }
  EXPECT_FALSE(stdfs::exists(sandbox.home() / "pwned"));
  // Written through a temporary sibling that does not stay behind; the account store's lock file
  // and the lock each launcher that ran holds while its tool runs are all there is besides.
  for (const auto& entry : stdfs::directory_iterator(sandbox.cli_root() / "launchers")) {
    const std::string file = entry.path().filename().string();
    EXPECT_TRUE(entry.path().extension() == ".sh" || entry.path().extension() == ".name" ||
                file == ".accounts.lock" || (file.starts_with(".") && file.ends_with(".sh.lock")))
        << entry.path();
  }
}

TEST_F(LauncherTest, TemplateText) {
  EXPECT_EQ(imp::render_launcher("A \"b\"", "/d/$x", "/bin/c`", "/l/$a.sh"),
            "#!/bin/bash\n"
            "# Generated by Lumivara \u2014 CLI account launcher for \"A \\\"b\\\"\".\n"
            "export CLAUDE_CONFIG_DIR=\"/d/\\$x\"\n"
            "CLAUDE_BIN=\"/bin/c\\`\"\n"
            "[ -x \"$CLAUDE_BIN\" ] || CLAUDE_BIN=\"$(command -v claude)\"\n"
            "unset CLAUDE_CODE_CHILD_SESSION\n"
            "unset ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN ANTHROPIC_CUSTOM_HEADERS CLAUDE_CODE_OAUTH_TOKEN "
            "CLAUDE_CODE_OAUTH_REFRESH_TOKEN CLAUDE_CODE_API_KEY_FILE_DESCRIPTOR CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR "
            "ANTHROPIC_BASE_URL CLAUDE_CODE_USE_BEDROCK CLAUDE_CODE_USE_VERTEX CLAUDE_CODE_USE_FOUNDRY "
            "ANTHROPIC_BEDROCK_BASE_URL ANTHROPIC_VERTEX_BASE_URL ANTHROPIC_FOUNDRY_BASE_URL ANTHROPIC_FOUNDRY_RESOURCE "
            "ANTHROPIC_FOUNDRY_API_KEY AWS_BEARER_TOKEN_BEDROCK ANTHROPIC_MODEL ANTHROPIC_SMALL_FAST_MODEL "
            "CLAUDE_CODE_SUBAGENT_MODEL \"${!ANTHROPIC_DEFAULT_@}\"\n"
            "exec 9>>\"/l/.\\$a.sh.lock\" || exit 1\n"
            "command -v flock >/dev/null && { flock -s 9 || exit 1; }\n"
            "[ /dev/fd/9 -ef \"/l/.\\$a.sh.lock\" ] && [ -e \"/l/\\$a.sh\" ] || "
            "{ echo \"The CLI account A \\\"b\\\" was deleted.\" >&2; exit 1; }\n"
            "[ -t 2 ] && printf '\\033]0;Lumivara \u2014 %s\\007' \"A \\\"b\\\"\" >&2\n"
            "echo \"Lumivara account: A \\\"b\\\"\" >&2\n"
            "exec \"$CLAUDE_BIN\" \"$@\"\n");
}

TEST_F(LauncherTest, ANameFileCannotInjectLines) {
  plant("evil", "Evil\ntouch \"$HOME/pwned\"\r\n# x");
  auto listed = list();
  ASSERT_EQ(listed.size(), 1u);
  std::string script = Sandbox::read(launcher("evil"));
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 13);
  EXPECT_NE(script.find("launcher for \"Eviltouch \\\"\\$HOME/pwned\\\"# x\"."), std::string::npos);
  run_launcher("evil", {});
  EXPECT_FALSE(stdfs::exists(sandbox.home() / "pwned"));
}

TEST_F(LauncherTest, MissingExecutableFallsBackToThePath) {
  support::SystemRoot root{sandbox};
  ASSERT_TRUE(create("Work").has_value());
  sandbox.unset_env("CLAUDE_CLI_BIN");
  stdfs::path on_path = sandbox.fake("claude");
  stdfs::remove(on_path);
  (void)list();  // rewritten with "claude" as the executable text
  EXPECT_NE(Sandbox::read(launcher("work")).find("CLAUDE_BIN=\"claude\"\n"), std::string::npos);
  sandbox.fake("claude");
  run_launcher("work", {"x"});
  ASSERT_EQ(sandbox.calls("claude").size(), 1u);
  EXPECT_EQ(sandbox.calls("claude")[0].args(), std::vector<std::string>{"x"});
}

TEST_F(LauncherTest, AListingReplacesOnlyADriftedLauncher) {
  ASSERT_TRUE(create("Work").has_value());
  const std::string script = Sandbox::read(launcher("work"));
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(launcher("work").c_str(), &st), 0);
    return st.st_ino;
  };
  const ino_t written = inode();
  (void)list();
  EXPECT_EQ(inode(), written) << "an unchanged launcher was written again";

  const std::pair<const char*, std::function<void()>> drifts[] = {
      {"mode", [&] { stdfs::permissions(launcher("work"), stdfs::perms(0644)); }},
      {"text", [&] { Sandbox::write(launcher("work"), script + "echo extra\n"); }},
  };
  for (const auto& [what, drift] : drifts) {
    SCOPED_TRACE(what);
    drift();
    (void)list();
    EXPECT_EQ(Sandbox::read(launcher("work")), script);
    EXPECT_EQ(stdfs::status(launcher("work")).permissions(), stdfs::perms(0755));
  }
}

// What the user's shell or desktop session exports for the tool (its documentation suggests it)
// would be sent beside the account's own key, or replace its server or model, in every account:
// none of it reaches the tool. What says nothing of who is asking, or where, still does.
TEST_F(LauncherTest, TheUsersOwnKeySignInServerAndModelStayOut) {
  const std::vector<std::string> kept_out = {
      "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_BASE_URL",
      "ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
      "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_CUSTOM_HEADERS",
      "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_SUBAGENT_MODEL"};
  const std::vector<std::string> passed = {"API_TIMEOUT_MS", "HTTPS_PROXY"};
  std::vector<std::string> recorded = kept_out;
  recorded.insert(recorded.end(), passed.begin(), passed.end());
  stdfs::path tool = sandbox.fake_at(sandbox.root() / "opt" / "recording claude", FakeSpec{.record_env = recorded});
  sandbox.set_env("CLAUDE_CLI_BIN", tool.string());
  for (const auto& name : recorded) sandbox.set_env(name, "users-own " + name);
  ASSERT_TRUE(create("Work"));

  run_launcher("work", {"-p", "hi"});
  auto calls = sandbox.calls(tool);
  ASSERT_EQ(calls.size(), 1u);
  for (const auto& name : kept_out) EXPECT_EQ(calls[0].env[name], std::nullopt) << name;
  for (const auto& name : passed) EXPECT_EQ(calls[0].env[name], "users-own " + name) << name;
}

// ---- A purge and the tool a launcher started ----

class PurgeWhileRunning : public LauncherTest {
 protected:
  // Starts the account's launcher, detached as a terminal would, and waits until its tool runs.
  support::Call start_tool(const stdfs::path& tool) {
    size_t before = sandbox.calls(tool).size();
    EXPECT_TRUE(engine::platform::spawn_detached_in("bash", {launcher("work").string()}, sandbox.home()));
    auto calls = sandbox.wait_for_calls(tool, before + 1);
    return calls.size() > before ? calls.back() : support::Call{};
  }
  const std::string k_running = "Work has a Claude Code session running. End that session first, then delete the account.";
};

// The tool would go on writing into the folder after a purge and make it again, for the next
// account of the name to adopt with its transcripts: the purge waits for the session's end. So
// does one of something the tool started, which holds what the tool held.
TEST_F(PurgeWhileRunning, IsRefusedUntilTheToolHasEnded) {
  stdfs::path tool = sandbox.fake_at(sandbox.root() / "opt" / "running claude", FakeSpec{.stay = true});
  sandbox.set_env("CLAUDE_CLI_BIN", tool.string());
  ASSERT_TRUE(create("Work"));
  Sandbox::write(dir("work") / "history.jsonl", "{}\n");
  support::Call running = start_tool(tool);
  ASSERT_NE(running.pid, 0);

  auto refused = delete_account("Work", Purge::Erase);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), k_running);
  EXPECT_TRUE(stdfs::exists(launcher("work")));
  EXPECT_TRUE(stdfs::exists(dir("work") / "history.jsonl"));
  ASSERT_EQ(list().size(), 1u);

  // Its lock goes with its end, a zombie's too.
  ASSERT_EQ(::kill(running.pid, SIGTERM), 0);
  ASSERT_TRUE(support::eventually([&] { return delete_account("Work", Purge::Erase).has_value(); },
                                  "the purge once the tool has ended"));
  EXPECT_FALSE(stdfs::exists(dir("work")));
  // Nothing of it is left for the next account of the name, its lock neither.
  EXPECT_FALSE(stdfs::exists(engine::cli::imp_linux::session_lock_path("work")));
  EXPECT_TRUE(list().empty());
}

// A launcher that opened its lock before a purge and takes it only after: it finds the launcher
// and the lock it opened gone, and starts nothing, so the purged folder is not made again.
TEST_F(PurgeWhileRunning, ALauncherThatLostTheRaceStartsNothing) {
  ASSERT_TRUE(create("Work"));
  const stdfs::path go = sandbox.root() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // The real flock, once the test says go: the launcher holds its lock file open meanwhile.
  stdfs::path flock = sandbox.fake(
      "flock", FakeSpec{.script = "read -r _ < '" + go.string() + "'; exec '" +
                                  (sandbox.root() / "tools" / "flock").string() + "' \"$@\""});
  auto launched = std::async(std::launch::async, [&] {
    return engine::platform::run_captured("bash", {launcher("work").string()});
  });
  ASSERT_EQ(sandbox.wait_for_calls(flock, 1).size(), 1u);

  ASSERT_TRUE(delete_account("Work", Purge::Erase));
  { std::ofstream(go) << "\n"; }
  auto ran = launched.get();
  ASSERT_TRUE(ran.has_value());
  EXPECT_FALSE(ran->success);
  EXPECT_EQ(ran->err, "The CLI account Work was deleted.\n");
  EXPECT_TRUE(sandbox.calls(claude).empty());
  EXPECT_FALSE(stdfs::exists(dir("work")));
}
