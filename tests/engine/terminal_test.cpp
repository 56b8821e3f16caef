// Terminal emulators: detection, the saved choice and the argument list of each emulator.
#include "engine/terminal.h"

#include <gtest/gtest.h>

#include "sandbox.h"

using namespace engine::terminal;
using support::FakeSpec;
using support::Sandbox;
using support::SandboxTest;
namespace stdfs = std::filesystem;

namespace engine::terminal {
void PrintTo(const TerminalApp& app, std::ostream* out) { *out << app.id << " (" << app.name << ")"; }
}  // namespace engine::terminal

namespace {

class TerminalTest : public SandboxTest {
 protected:
  stdfs::path settings_file() const { return sandbox.cli_root() / "terminal-settings.json"; }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& t : detect_terminals()) out.push_back(t.id);
    return out;
  }
  std::string path_of(const std::string& program) const { return (sandbox.bin() / program).string(); }
};

using Resolved = std::optional<std::pair<std::string, std::string>>;

}  // namespace

TEST_F(TerminalTest, NothingInstalled) {
  EXPECT_TRUE(detect_terminals().empty());
  EXPECT_EQ(resolve_linux_terminal(), Resolved());
  EXPECT_EQ(which("xterm"), std::nullopt);
}

TEST_F(TerminalTest, DetectionOrder) {
  for (const char* program : {"xterm", "kitty", "konsole", "ptyxis", "x-terminal-emulator"}) sandbox.fake(program);
  EXPECT_EQ(ids(), (std::vector<std::string>{"x-terminal-emulator", "ptyxis", "konsole", "kitty", "xterm"}));

  // $TERMINAL comes first, named by its trimmed value, and hides nothing of the table.
  sandbox.set_env("TERMINAL", "  kitty ");
  auto found = detect_terminals();
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found[0], (TerminalApp{"env-terminal", "$TERMINAL (kitty)"}));
  EXPECT_EQ(found[1], (TerminalApp{"x-terminal-emulator", "System default (x-terminal-emulator)"}));
  EXPECT_EQ(found[4], (TerminalApp{"kitty", "kitty"}));

  sandbox.set_env("TERMINAL", " \t ");
  EXPECT_EQ(ids().front(), "x-terminal-emulator");
  sandbox.set_env("TERMINAL", "not-installed");
  EXPECT_EQ(ids().front(), "x-terminal-emulator");
  sandbox.set_env("TERMINAL", path_of("xterm"));
  EXPECT_EQ(detect_terminals().front(), (TerminalApp{"env-terminal", "$TERMINAL (" + path_of("xterm") + ")"}));
}

TEST_F(TerminalTest, WhichNeedsARegularFile) {
  sandbox.fake("kitty");
  EXPECT_EQ(which("kitty"), path_of("kitty"));
  // An answer that names no regular file, or a failed run, finds nothing.
  sandbox.fake("which", FakeSpec{.stdout_text = "  " + sandbox.root().string() + "\n"});
  EXPECT_EQ(which("kitty"), std::nullopt);
  sandbox.fake("which", FakeSpec{.stdout_text = path_of("kitty") + "\n"});
  EXPECT_EQ(which("anything"), path_of("kitty"));
  sandbox.fake("which", FakeSpec{.stdout_text = path_of("kitty") + "\n", .status = 1});
  EXPECT_EQ(which("kitty"), std::nullopt);
}

TEST_F(TerminalTest, ResolvesTheSavedChoiceElseTheFirstDetected) {
  sandbox.fake("ptyxis");
  sandbox.fake("xterm");
  EXPECT_EQ(resolve_linux_terminal(), Resolved({"ptyxis", path_of("ptyxis")}));
  ASSERT_TRUE(set_default_terminal("xterm").has_value());
  EXPECT_EQ(resolve_linux_terminal(), Resolved({"xterm", path_of("xterm")}));

  for (const char* unusable : {"kitty", "made-up", "env-terminal"}) {
    ASSERT_TRUE(set_default_terminal(unusable).has_value());
    EXPECT_EQ(resolve_linux_terminal(), Resolved({"ptyxis", path_of("ptyxis")})) << unusable;
  }

  // A custom program is used as saved, without `which`; a directory there is no program.
  ASSERT_TRUE(set_custom_terminal(sandbox.root().string()).has_value());
  EXPECT_EQ(resolve_linux_terminal(), Resolved({"ptyxis", path_of("ptyxis")}));
  stdfs::path own = sandbox.fake_at(sandbox.root() / "opt" / "my term");
  ASSERT_TRUE(set_custom_terminal(own.string()).has_value());
  EXPECT_EQ(resolve_linux_terminal(), Resolved({"custom", own.string()}));

  sandbox.set_env("TERMINAL", "xterm");
  ASSERT_TRUE(set_default_terminal("env-terminal").has_value());
  EXPECT_EQ(resolve_linux_terminal(), Resolved({"env-terminal", path_of("xterm")}));
  ASSERT_TRUE(set_default_terminal("x-terminal-emulator").has_value());
  sandbox.fake("x-terminal-emulator");
  EXPECT_EQ(resolve_linux_terminal(), Resolved({"x-terminal-emulator", path_of("x-terminal-emulator")}));
}

TEST(TerminalArgv, SeparatorPerEmulator) {
  struct Case {
    const char* id;
    const char* program;
    std::vector<std::string> after_program;
  };
  const Case cases[] = {
      {"gnome-terminal", "/usr/bin/gnome-terminal", {"--"}},
      {"ptyxis", "P", {"--"}},
      {"tilix", "P", {"--"}},
      {"wezterm", "P", {"start", "--"}},
      {"xfce4-terminal", "P", {"-x"}},
      {"kitty", "P", {}},
      {"konsole", "P", {"-e"}},
      {"alacritty", "P", {"-e"}},
      {"foot", "P", {"-e"}},
      {"xterm", "P", {"-e"}},
      {"x-terminal-emulator", "P", {"-e"}},
      {"custom", "/opt/kitty", {"-e"}},
      {"something-else", "P", {"-e"}},
      // $TERMINAL naming an emulator of the table speaks that emulator's language.
      {"env-terminal", "/usr/bin/kitty", {}},
      {"env-terminal", "/usr/bin/wezterm", {"start", "--"}},
      {"env-terminal", "/usr/bin/gnome-terminal", {"--"}},
      {"env-terminal", "/usr/local/bin/my-term", {"-e"}},
  };
  const std::vector<std::string> command{"bash", "-c", "X 'y z'"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.program);
    std::vector<std::string> expected{c.program};
    expected.insert(expected.end(), c.after_program.begin(), c.after_program.end());
    expected.insert(expected.end(), command.begin(), command.end());
    EXPECT_EQ(linux_terminal_argv(c.id, c.program, command), expected);
  }
}

TEST_F(TerminalTest, SettingsFile) {
  EXPECT_EQ(get_default_terminal(), std::nullopt);
  EXPECT_EQ(get_custom_terminal_path(), std::nullopt);
  ASSERT_TRUE(set_custom_terminal("/does/not/exist").has_value());
  EXPECT_EQ(Sandbox::read(settings_file()),
            "{\n  \"default_terminal\": \"custom\",\n  \"custom_path\": \"/does/not/exist\"\n}");
  EXPECT_EQ(get_default_terminal(), "custom");
  ASSERT_TRUE(set_default_terminal(std::nullopt).has_value());
  EXPECT_EQ(get_default_terminal(), std::nullopt);
  EXPECT_EQ(get_custom_terminal_path(), "/does/not/exist");
  EXPECT_EQ(Sandbox::read(settings_file()), "{\n  \"default_terminal\": null,\n  \"custom_path\": \"/does/not/exist\"\n}");
  // Replaced in one step: no temporary file stays behind, only its lock file.
  for (const auto& entry : stdfs::directory_iterator(sandbox.cli_root()))
    EXPECT_TRUE(entry.path().filename() == "terminal-settings.json" || entry.path().filename() == ".terminal-settings.json.lock") << entry.path();
}

TEST_F(TerminalTest, ReadsLeniently) {
  struct Case {
    const char* text;
    TerminalSettings settings;
  };
  const Case cases[] = {
      {R"({"custom_path":"/x"})", {std::nullopt, "/x"}},
      {R"({"default_terminal":"kitty","theme":1})", {"kitty", std::nullopt}},
      {R"({"default_terminal":"any text at all"})", {"any text at all", std::nullopt}},
      {R"({"default_terminal":5})", {}},
      {R"({"default_terminal":"a","default_terminal":"b"})", {}},
      {"[1]", {}},
      {"broken", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Sandbox::write(settings_file(), c.text);
    EXPECT_EQ(load_settings_at(settings_file()), c.settings);
  }
  // An unreadable file is overwritten by the next save.
  ASSERT_TRUE(set_default_terminal("foot").has_value());
  EXPECT_EQ(load_settings_at(settings_file()), (TerminalSettings{"foot", std::nullopt}));
}

TEST_F(TerminalTest, SaveFailsWithTheSystemText) {
  Sandbox::write(sandbox.root() / "file", "");
  auto saved = save_settings_at(sandbox.root() / "file" / "terminal-settings.json", {});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Not a directory");
  // The choice the page saves says what was refused.
  Sandbox::write(sandbox.data_home() / "lumivara", "a file where the folder should be");
  EXPECT_EQ(set_default_terminal("foot").error(), "Could not save the terminal settings: Not a directory");
}

TEST_F(TerminalTest, PickTerminalProgram) {
  sandbox.fake("zenity", FakeSpec{.stdout_text = "/usr/bin/kitty\n"});
  EXPECT_EQ(pick_terminal_exe().value(), "/usr/bin/kitty");
  ASSERT_EQ(sandbox.calls("zenity").size(), 1u);
  EXPECT_EQ(sandbox.calls("zenity")[0].args().back(), "--title=Choose a terminal program");
  sandbox.fake("zenity", FakeSpec{.status = 1});
  EXPECT_EQ(pick_terminal_exe().value(), std::nullopt);
}
