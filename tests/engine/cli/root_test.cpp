// The data home, the CLI root and the escaping of values for generated bash scripts.
#include <unistd.h>

#include <optional>
#include <string>

#include "engine/cli/cli.h"
#include "engine/cli/imp_linux.h"
#include "engine/common/fs.h"
#include "engine/common/process.h"
#include "engine/platform.h"
#include "sandbox.h"
#include "system_root.h"

namespace stdfs = std::filesystem;
using support::Sandbox;
using support::SandboxTest;

// The value and the home are passed in, so these cases need no sandbox and no change to the
// environment. White space at the ends goes first, then only an absolute path counts: "~/data" is
// relative, as no shell expands the tilde here, and falls back to /home/me/.local/share.
TEST(XdgDataHome, Cases) {
  using std::nullopt;
  struct Case {
    // nullopt is a variable that is not set; an empty one is a case of its own, though both end at
    // the fallback.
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
  // The trailing slash kept above does no harm here: appending to a path adds a separator only
  // where none stands yet.
  EXPECT_EQ(engine::cli::xdg_data_home_from("/xdg/data/", "/h") / "lumivara", "/xdg/data/lumivara");
}

TEST_F(SandboxTest, ConfigRootFollowsTheEnvironment) {
  // This test's password database gives this user the home /pw/me.
  support::SystemRoot system{sandbox};
  const std::string uid = std::to_string(::getuid());
  // The other user's line comes first, so a lookup that took the first entry instead of matching
  // the uid would end in /pw/other.
  const std::string other = "other:x:" + std::to_string(::getuid() + 1) + ":0::/pw/other:/bin/sh\n";
  Sandbox::write(system.path() / "etc/passwd", other + "me:x:" + uid + ":0::/pw/me:/bin/sh\n");
  using std::nullopt;
  struct Case {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<std::string> user_profile;
    const char* root;
  };
  // The order is XDG_DATA_HOME, HOME, USERPROFILE, password database. USERPROFILE counts only
  // while HOME is unset: an empty HOME beside "/profile" gives /pw/me, not /profile.
  const Case cases[] = {
      {" /xdg/data ", "/home/me", nullopt, "/xdg/data/lumivara/cli"},
      {"/xdg/data/", "/home/me", nullopt, "/xdg/data/lumivara/cli"},
      {nullopt, "/home/me", nullopt, "/home/me/.local/share/lumivara/cli"},
      {"relative", "/home/me", nullopt, "/home/me/.local/share/lumivara/cli"},
      {"", "/home/me", nullopt, "/home/me/.local/share/lumivara/cli"},
      {"   ", "/home/me", nullopt, "/home/me/.local/share/lumivara/cli"},
      {"/data\xff", "/home/me", nullopt, "/home/me/.local/share/lumivara/cli"},  // not UTF-8: no value
      {"/xdg", nullopt, nullopt, "/xdg/lumivara/cli"},
      // Never below the working directory: without HOME the password database's home.
      {nullopt, nullopt, nullopt, "/pw/me/.local/share/lumivara/cli"},
      {"relative", nullopt, nullopt, "/pw/me/.local/share/lumivara/cli"},
      {nullopt, nullopt, "/profile", "/profile/.local/share/lumivara/cli"},
      {nullopt, nullopt, "profile", "/pw/me/.local/share/lumivara/cli"},
      {nullopt, "/home/me", "/profile", "/home/me/.local/share/lumivara/cli"},  // only when HOME is unset
      {nullopt, "", "/profile", "/pw/me/.local/share/lumivara/cli"},
      {nullopt, "home/me", nullopt, "/pw/me/.local/share/lumivara/cli"},
  };
  // Each case sets or unsets all three variables, so nothing of the case before it leaks in.
  auto set = [&](const char* name, const std::optional<std::string>& value) {
    if (value) sandbox.set_env(name, *value);
    else sandbox.unset_env(name);
  };
  for (const auto& c : cases) {
    set("XDG_DATA_HOME", c.xdg_data_home);
    set("HOME", c.home);
    set("USERPROFILE", c.user_profile);
    EXPECT_EQ(engine::cli::imp_linux::config_root(), c.root)
        << c.xdg_data_home.value_or("<unset>") << " " << c.home.value_or("<unset>") << " "
        << c.user_profile.value_or("<unset>");
  }

  // No entry for this user, or one without an absolute home: there is no data home, and nothing
  // made below it could land anywhere.
  for (const std::string& passwd : {other, "me:x:" + uid + ":0::pw/me:/bin/sh\n"}) {
    // The file changes within one process, so the home has to be looked up anew. The second entry
    // has the right uid, but its home "pw/me" lacks the leading slash and counts as none.
    Sandbox::write(system.path() / "etc/passwd", passwd);
    sandbox.unset_env("HOME");
    sandbox.unset_env("USERPROFILE");
    sandbox.unset_env("XDG_DATA_HOME");
    auto found = engine::cli::find_data_home();
    ASSERT_FALSE(found.has_value()) << passwd;
    EXPECT_EQ(found.error(), "No home folder found: set HOME or XDG_DATA_HOME to an absolute path.");
    EXPECT_FALSE(engine::cli::usable_data_home(engine::cli::data_home()).has_value());
    // data_home() still hands out a path when no home is found. It must be absolute, or a write
    // below it would land in the working directory, and creating folders there must fail.
    EXPECT_TRUE(engine::cli::imp_linux::config_root().is_absolute());
    EXPECT_FALSE(engine::fs::create_dirs(engine::cli::imp_linux::config_root()).has_value());
  }
}

// Inside double quotes bash gives meaning to the quote, the dollar sign, the backtick and the
// backslash, so those get a backslash. In "$(id)" escaping the dollar sign is enough: the
// parentheses are then plain text.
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
  // Each value would break in its own way if left as it is: a trailing backslash, for one, would
  // escape the closing quote. The bytes \xff\xfe are not UTF-8 and must still come back unchanged.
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
    // The format '%s' adds no line break and leaves percent signs and backslashes in the value
    // alone, so the file holds just what bash made of the quoted word. The output path comes in as
    // $1 and needs no escaping in the script.
    Sandbox::write(script, "printf '%s' \"" + engine::cli::sh_dq_escape(value) + "\" > \"$1\"\n");
    auto result = engine::platform::run("bash", {script.string(), out.string()});
    ASSERT_TRUE(result.success) << value << ": " << result.output;
    EXPECT_EQ(Sandbox::read(out), value);
  }
}
