// The data home, the CLI root and the escaping of values for generated bash scripts.
#include <optional>
#include <string>

#include "engine/cli.h"
#include "engine/cli_imp_linux.h"
#include "engine/platform.h"
#include "sandbox.h"

namespace stdfs = std::filesystem;
using support::Sandbox;
using support::SandboxTest;

// The value and the home folder come in as arguments, so the rule is checked without touching the
// environment. A value counts only if it starts with a slash once trimmed; otherwise the result is
// .local/share under the home folder.
TEST(XdgDataHome, Cases) {
  using std::nullopt;
  struct Case {
    std::optional<std::string> value;
    const char* data_home;
  };
  const Case cases[] = {
      {nullopt, "/home/me/.local/share"},
      {"/xdg/data", "/xdg/data"},
      {"  /xdg/data \t", "/xdg/data"},
      {"\u3000/xdg/data\u00a0", "/xdg/data"},  // Unicode white space is trimmed too
      {"/xdg/data/", "/xdg/data/"},
      {"/", "/"},
      {"/a/../b", "/a/../b"},  // taken as it is
      {"relative/data", "/home/me/.local/share"},
      {"~/data", "/home/me/.local/share"},
      {"", "/home/me/.local/share"},
      {"  \n", "/home/me/.local/share"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::cli::xdg_data_home_from(c.value, "/home/me"), c.data_home) << c.value.value_or("<none>");
  // The trailing slash survives the call, and joining a path onto it adds no second one.
  EXPECT_EQ(engine::cli::xdg_data_home_from("/xdg/data/", "/h") / "lumivara", "/xdg/data/lumivara");
}

TEST_F(SandboxTest, ConfigRootFollowsTheEnvironment) {
  using std::nullopt;
  // An empty optional means the variable is unset, which is a different row from one set to an
  // empty string.
  struct Case {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    const char* root;
  };
  const Case cases[] = {
      {" /xdg/data ", "/home/me", "/xdg/data/lumivara/cli"},
      {"/xdg/data/", "/home/me", "/xdg/data/lumivara/cli"},
      {nullopt, "/home/me", "/home/me/.local/share/lumivara/cli"},
      {"relative", "/home/me", "/home/me/.local/share/lumivara/cli"},
      {"", "/home/me", "/home/me/.local/share/lumivara/cli"},
      {"   ", "/home/me", "/home/me/.local/share/lumivara/cli"},
      {"/data\xff", "/home/me", "/home/me/.local/share/lumivara/cli"},  // not UTF-8: no value
      {nullopt, nullopt, "./.local/share/lumivara/cli"},
      {"relative", nullopt, "./.local/share/lumivara/cli"},
      {"/xdg", nullopt, "/xdg/lumivara/cli"},
  };
  for (const auto& c : cases) {
    // The environment carries over between rows, so an absent value has to be unset explicitly;
    // otherwise the third row would still see the second row's /xdg/data/.
    if (c.xdg_data_home) sandbox.set_env("XDG_DATA_HOME", *c.xdg_data_home);
    else sandbox.unset_env("XDG_DATA_HOME");
    if (c.home) sandbox.set_env("HOME", *c.home);
    else sandbox.unset_env("HOME");
    // Expected roots differ between rows, so config_root has to read the environment at each call
    // and not keep its first answer.
    EXPECT_EQ(engine::cli::imp_linux::config_root(), c.root) << c.xdg_data_home.value_or("<unset>");
  }
}

// Inside double quotes bash gives meaning to the backslash, double quote, dollar sign and
// backtick, so these gain a backslash while line breaks, single quotes and non-ASCII text pass
// through.
TEST(ShDqEscape, Cases) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  const Case cases[] = {
      {R"(a"b$c\d`e)", R"(a\"b\$c\\d\`e)"},
      {R"(\\)", R"(\\\\)"},
      {"", ""},
      {"line\nbreak 'quoted' !bang \u00dcn\u00efcode", "line\nbreak 'quoted' !bang \u00dcn\u00efcode"},
      {"$(id)", "\\$(id)"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::cli::sh_dq_escape(c.text), c.escaped) << c.text;
}

TEST_F(SandboxTest, ShDqEscapeRoundTripsThroughBash) {
  const std::string values[] = {
      R"("; echo injected; echo ")",
      "$(echo injected)",
      "`echo injected`",
      "${HOME} and $HOME and $1 and $$",
      R"(trailing backslash\)",
      R"(\" \\ \$ \`)",
      "'single' and !! and !$",
      "line\nbreak\ttab\rreturn",
      "\u00dcn\u00efcode \u03a9 \U0001F680",
      "raw bytes \xff\xfe",
      "* ? [a] ~ { } ; & | < > #",
      "",
  };
  stdfs::path script = sandbox.root() / "echo.sh";
  stdfs::path out = sandbox.root() / "out";
  for (const auto& value : values) {
    // The value is an argument to a fixed %s format, so printf neither interprets its percent
    // signs or backslashes nor adds a line feed. The output path arrives as $1 and needs no
    // escaping.
    Sandbox::write(script, "printf '%s' \"" + engine::cli::sh_dq_escape(value) + "\" > \"$1\"\n");
    auto result = engine::platform::run("bash", {script.string(), out.string()});
    // Stops at a failed run, before the output file, which may still hold the previous value, is
    // compared.
    ASSERT_TRUE(result.success) << value << ": " << result.output;
    EXPECT_EQ(Sandbox::read(out), value);
  }
}
