// CLI accounts' launcher scripts: the text they are written with, what reaches the claude tool
// through them, their healing by a listing, and where the claude executable is looked for.
#include "engine/cli/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/cli/imp_linux.h"
#include "engine/common/process.h"
#include "engine/platform.h"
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
  // is all there is besides.
  for (const auto& entry : stdfs::directory_iterator(sandbox.cli_root() / "launchers"))
    EXPECT_TRUE(entry.path().extension() == ".sh" || entry.path().extension() == ".name" ||
                entry.path().filename() == ".accounts.lock")
        << entry.path();
}

TEST_F(LauncherTest, TemplateText) {
  EXPECT_EQ(render_launcher("A \"b\"", "/d/$x", "/bin/c`"),
            "#!/bin/bash\n"
            "# Generated by Lumivara \u2014 CLI account launcher for \"A \\\"b\\\"\".\n"
            "export CLAUDE_CONFIG_DIR=\"/d/\\$x\"\n"
            "CLAUDE_BIN=\"/bin/c\\`\"\n"
            "[ -x \"$CLAUDE_BIN\" ] || CLAUDE_BIN=\"$(command -v claude)\"\n"
            "unset CLAUDE_CODE_CHILD_SESSION\n"
            "[ -t 2 ] && printf '\\033]0;Lumivara \u2014 %s\\007' \"A \\\"b\\\"\" >&2\n"
            "echo \"Lumivara account: A \\\"b\\\"\" >&2\n"
            "exec \"$CLAUDE_BIN\" \"$@\"\n");
}

TEST_F(LauncherTest, ANameFileCannotInjectLines) {
  plant("evil", "Evil\ntouch \"$HOME/pwned\"\r\n# x");
  auto listed = list();
  ASSERT_EQ(listed.size(), 1u);
  std::string script = Sandbox::read(launcher("evil"));
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 9);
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
