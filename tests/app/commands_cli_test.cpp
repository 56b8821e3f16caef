// The CLI account, terminal and workspace commands through the dispatcher: argument and reply
// shapes.
#include <gtest/gtest.h>

#include "app/headless_application.h"
#include "dispatch_call.h"
#include "sandbox.h"

using namespace support::commands;
using support::FakeSpec;
using support::Sandbox;
namespace stdfs = std::filesystem;

namespace {

// The sandbox belongs to the base class, so it is built before the application and outlives it.
// Each test gets a new pair and starts without accounts, terminals or workspaces.
class CommandsTest : public support::SandboxTest {
 protected:
  app::HeadlessApplication application;
};

}  // namespace

TEST_F(CommandsTest, AccountLifecycle) {
  // The same application answers both times, so a program that turns up later is noticed without a
  // restart.
  EXPECT_EQ(call(application, "cli_available"), ok("false"));
  sandbox.fake("claude");
  EXPECT_EQ(call(application, "cli_available"), ok("true"));
  EXPECT_EQ(call(application, "list_cli_profiles"), ok("[]"));

  EXPECT_EQ(call(application, "create_cli_profile", R"({"name":"Work"})"), ok("null"));
  // Names that differ only in case collide, and the error repeats the name as it was typed. The
  // unknown key `extra` in the rename below is ignored, not refused.
  EXPECT_EQ(call(application, "create_cli_profile", R"({"name":"work"})"), err("CLI account already exists: work"));
  EXPECT_EQ(call(application, "rename_cli_profile", R"({"oldName":"Work","newName":"Job","extra":1})"), ok("null"));

  auto profiles = call_json(application, "list_cli_profiles");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0]["name"], "Job");
  // A rename changes only the shown name. The slug stays "work", and with it the folder, which is
  // why the delete by "Job" further down has to remove `work`.
  EXPECT_EQ(profiles[0]["slug"], "work");
  // Pins the shape of an entry: a field added to or dropped from the reply changes this count.
  EXPECT_EQ(profiles[0].size(), 17u);
  EXPECT_EQ(profiles[0].begin().key(), "name");

  // `purge` has no default, so a delete that leaves it out is refused and the account stays for
  // the next call to remove.
  EXPECT_EQ(call(application, "delete_cli_profile", R"({"name":"Job"})"),
            err("invalid args `purge` for command `delete_cli_profile`: command delete_cli_profile missing required "
                "key purge"));
  EXPECT_EQ(call(application, "delete_cli_profile", R"({"name":"Job","purge":true})"), ok("null"));
  EXPECT_FALSE(stdfs::exists(sandbox.cli_root() / "work"));
  EXPECT_EQ(call(application, "delete_cli_profile", R"({"name":"Job","purge":false})"),
            err("No such CLI account: Job"));
}

TEST_F(CommandsTest, AccountArgumentsAreCheckedFirst) {
  // A missing key and a null one get different messages. The delete with "yes" names an account
  // that does not exist and still fails on the type, so arguments are read before the account is
  // looked up; "Nobody" is well formed and gets as far as the look-up.
  const CommandCase cases[] = {
      {"create_cli_profile", "{}",
       err("invalid args `name` for command `create_cli_profile`: command create_cli_profile missing required key "
           "name")},
      {"create_cli_profile", R"({"name":null})",
       err("invalid args `name` for command `create_cli_profile`: invalid type: null, expected a string")},
      {"rename_cli_profile", R"({"newName":"x"})",
       err("invalid args `oldName` for command `rename_cli_profile`: command rename_cli_profile missing required key "
           "oldName")},
      {"rename_cli_profile", R"({"oldName":"x","newName":1})",
       err("invalid args `newName` for command `rename_cli_profile`: invalid type: integer, expected a string")},
      {"rename_cli_profile", R"({"oldName":"Nobody","newName":"x"})", err("No such CLI account: Nobody")},
      {"delete_cli_profile", R"({"name":"x","purge":"yes"})",
       err("invalid args `purge` for command `delete_cli_profile`: invalid type: string, expected a boolean")},
      {"create_cli_profile", R"({"name":"a\tb"})",
       err("A profile name cannot contain line breaks or control characters.")},
  };
  expect_replies(application, cases);
  // The refused calls did not even create the folder that holds the accounts.
  EXPECT_FALSE(stdfs::exists(sandbox.cli_root()));
}

TEST_F(CommandsTest, ANameReachesOneAccountOnly) {
  // Once "Alpha" is shown as "beta-x", a new account of the slug beta-x would be reached by that
  // name too, and a delete by it could purge the wrong sign-in.
  const stdfs::path root = sandbox.cli_root();
  // After these three calls there are two accounts: slug alpha shown as "beta-x", and slug gamma
  // shown as "Gamma".
  ASSERT_EQ(call(application, "create_cli_profile", R"({"name":"Alpha"})"), ok("null"));
  ASSERT_EQ(call(application, "rename_cli_profile", R"({"oldName":"Alpha","newName":"beta-x"})"), ok("null"));
  ASSERT_EQ(call(application, "create_cli_profile", R"({"name":"Gamma"})"), ok("null"));
  // A new name is held against both the shown names and the slugs in use. "Beta X" and " BETA_x "
  // reduce to beta-x, which is what alpha is shown as; "alpha" is refused although no account is
  // shown under it, because it is still a slug. Renames follow the same rule.
  const CommandCase refused[] = {
      {"create_cli_profile", R"({"name":"Beta X"})", err("CLI account already exists: Beta X")},
      {"create_cli_profile", R"({"name":" BETA_x "})", err("CLI account already exists:  BETA_x ")},
      {"create_cli_profile", R"({"name":"beta-x"})", err("CLI account already exists: beta-x")},
      {"create_cli_profile", R"({"name":"alpha"})", err("CLI account already exists: alpha")},
      {"rename_cli_profile", R"({"oldName":"Gamma","newName":"beta-x"})", err("CLI account already exists: beta-x")},
      {"rename_cli_profile", R"({"oldName":"Gamma","newName":"Alpha"})", err("CLI account already exists: Alpha")},
  };
  expect_replies(application, refused);
  EXPECT_FALSE(stdfs::exists(root / "beta-x"));
  EXPECT_EQ(Sandbox::read(root / "launchers" / "gamma.name"), "Gamma");

  // The same pair as an earlier version left it on disk: each name stays with the account shown
  // under it, and the slug alone reaches its own account.
  ASSERT_EQ(call(application, "create_cli_profile", R"({"name":"Delta"})"), ok("null"));
  // The commands refuse to make such a pair, so "Delta" is created under a free slug and moved by
  // hand. The slug lives in the names of the script, the name file and the folder, so all three
  // have to move together.
  Sandbox::write(root / "launchers" / "delta.name", "Beta X");
  stdfs::rename(root / "launchers" / "delta.sh", root / "launchers" / "beta-x.sh");
  stdfs::rename(root / "launchers" / "delta.name", root / "launchers" / "beta-x.name");
  stdfs::rename(root / "delta", root / "beta-x");
  // Each credentials file holds its own slug, so the check after the purge can tell whose sign-in
  // is left.
  for (const char* slug : {"alpha", "beta-x"}) Sandbox::write(root / slug / ".credentials.json", slug);
  // Only the folder beta-x has a session. The empty list expected for "beta-x" below therefore
  // shows that the name led to alpha.
  Sandbox::write(root / "beta-x" / "projects" / "p" / "s1.jsonl", R"({"type":"user","message":{"content":"hi"}})" "\n");
  // The rows build on one another, so their order matters. The key saved under "beta-x" is read
  // back under "alpha" and not under "Beta X"; the purge then removes alpha, and only after that
  // does "beta-x" lead to the folder of that slug.
  const CommandCase pair[] = {
      {"set_cli_provider_config", R"({"name":"beta-x","config":{"auth_mode":"api_key","api_key":"sk-alpha"}})",
       ok("null")},
      {"get_cli_provider_config", R"({"name":"beta-x"})",
       ok(R"({"auth_mode":"api_key","base_url":null,"api_key":"sk-alpha","model":null,"small_fast_model":null,)"
       R"("bridge":false,"bridge_port":null})")},
      {"get_cli_provider_config", R"({"name":"Beta X"})",
       ok(R"({"auth_mode":"oauth","base_url":null,"api_key":null,"model":null,"small_fast_model":null,)"
       R"("bridge":false,"bridge_port":null})")},
      {"get_cli_provider_config", R"({"name":"alpha"})",
       ok(R"({"auth_mode":"api_key","base_url":null,"api_key":"sk-alpha","model":null,"small_fast_model":null,)"
       R"("bridge":false,"bridge_port":null})")},
      {"list_cli_sessions", R"({"name":"beta-x"})", ok("[]")},
      {"delete_cli_profile", R"({"name":"beta-x","purge":true})", ok("null")},
      // Now that no account is shown as "beta-x", the slug reaches its own account.
      {"get_cli_provider_config", R"({"name":"beta-x"})",
       ok(R"({"auth_mode":"oauth","base_url":null,"api_key":null,"model":null,"small_fast_model":null,)"
       R"("bridge":false,"bridge_port":null})")},
  };
  expect_replies(application, pair);
  EXPECT_FALSE(stdfs::exists(root / "alpha"));
  // The provider save went to alpha, so no settings file may have appeared here.
  EXPECT_FALSE(stdfs::exists(root / "beta-x" / "settings.json"));
  EXPECT_EQ(Sandbox::read(root / "beta-x" / ".credentials.json"), "beta-x");
  std::vector<std::string> shown;
  for (const auto& account : call_json(application, "list_cli_profiles"))
    shown.push_back(account["name"].get<std::string>() + " (" + account["slug"].get<std::string>() + ")");
  // Comparing the whole vector also checks the order of the listing and that no third account is
  // left.
  EXPECT_EQ(shown, (std::vector<std::string>{"Beta X (beta-x)", "Gamma (gamma)"}));
}

TEST_F(CommandsTest, Terminals) {
  EXPECT_EQ(call(application, "list_terminals"), ok("[]"));
  sandbox.fake("kitty");
  sandbox.fake("xterm");
  // Only terminals whose program can be found are offered, so the list grows with the two fakes.
  EXPECT_EQ(call(application, "list_terminals"),
            ok(R"([{"id":"kitty","name":"kitty"},{"id":"xterm","name":"xterm"}])"));

  EXPECT_EQ(call(application, "get_default_terminal"), ok("null"));
  // The path is stored without a check that it exists, and storing it also makes "custom" the
  // default, with no second call.
  EXPECT_EQ(call(application, "set_custom_terminal", R"({"path":"/no/such/term"})"), ok("null"));
  EXPECT_EQ(call(application, "get_default_terminal"), ok(R"("custom")"));
  EXPECT_EQ(call(application, "get_custom_terminal_path"), ok(R"("/no/such/term")"));
  EXPECT_EQ(call(application, "set_default_terminal", R"({"id":"xterm"})"), ok("null"));
  EXPECT_EQ(call(application, "get_default_terminal"), ok(R"("xterm")"));
  // Leaving out `id` clears the default. The custom path is kept through this and through the
  // choice of xterm, so it can be chosen again.
  EXPECT_EQ(call(application, "set_default_terminal", "{}"), ok("null"));
  EXPECT_EQ(call(application, "get_default_terminal"), ok("null"));
  EXPECT_EQ(call(application, "get_custom_terminal_path"), ok(R"("/no/such/term")"));
  // An optional argument is still checked for its type when it is present.
  EXPECT_EQ(call(application, "set_default_terminal", R"({"id":5})"),
            err("invalid args `id` for command `set_default_terminal`: invalid type: integer, expected a string"));
  EXPECT_EQ(call(application, "set_custom_terminal", R"({"path":null})"),
            err("invalid args `path` for command `set_custom_terminal`: invalid type: null, expected a string"));
}

TEST_F(CommandsTest, PickTerminalProgram) {
  EXPECT_EQ(call(application, "pick_terminal_exe"),
            err("No file dialog tool found \u2014 install `zenity` (GNOME) or `kdialog` (KDE) to pick a folder or "
                "program."));
  // The dialog prints the path with a line break after it, which must not end up in the answer.
  sandbox.fake("kdialog", FakeSpec{.stdout_text = "/opt/term\n"});
  EXPECT_EQ(call(application, "pick_terminal_exe"), ok(R"("/opt/term")"));
  // A dialog that ends with status 1 was cancelled by the user; that is answered with null, not
  // with an error.
  sandbox.fake("kdialog", FakeSpec{.status = 1});
  EXPECT_EQ(call(application, "pick_terminal_exe"), ok("null"));
}

TEST_F(CommandsTest, Workspaces) {
  const char* save = R"({"accountSlug":"work","accountName":"Work","ideId":"vscode","ideName":"VS Code",)"
                     R"("projectPath":"/p","now":0})";
  EXPECT_EQ(call(application, "list_workspaces"), ok("[]"));
  EXPECT_EQ(call(application, "save_workspace", save), ok("null"));
  // The id joins the IDE's id, the account's slug and the project path with the character U+0001.
  // Both times come from `now`, and 0 is accepted as a time.
  EXPECT_EQ(call(application, "list_workspaces"),
            ok(R"([{"id":"vscode\u0001work\u0001/p","account_slug":"work","account_name":"Work","ide_id":"vscode",)"
            R"("ide_name":"VS Code","project_path":"/p","created":0,"last_opened":0}])"));

  struct Case {
    const char* now;
    const char* reason;
  };
  const Case cases[] = {
      {"1.5", "invalid type: floating point, expected u64"},
      {"-1", "invalid value: negative integer, expected u64"},
      {"\"5\"", "invalid type: string, expected u64"},
      {"null", "invalid type: null, expected u64"},
  };
  for (const auto& c : cases) {
    // The value is pasted into the JSON as it stands, so "5" arrives as a string and null as a
    // real null.
    std::string arguments = R"({"accountSlug":"work","accountName":"Work","ideId":"vscode","ideName":"VS Code",)"
                            R"("projectPath":"/q","now":)" +
                            std::string(c.now) + "}";
    EXPECT_EQ(call(application, "save_workspace", arguments),
              err("invalid args `now` for command `save_workspace`: " + std::string(c.reason)));
  }
  // Several keys are missing here, and only `accountName` is reported.
  EXPECT_EQ(call(application, "save_workspace", R"({"accountSlug":"work","now":1})"),
            err("invalid args `accountName` for command `save_workspace`: command save_workspace missing required key "
                "accountName"));

  // Deleting an unknown id counts as done and leaves the stored workspace alone.
  EXPECT_EQ(call(application, "delete_workspace", R"({"id":"no such id"})"), ok("null"));
  EXPECT_EQ(call(application, "delete_workspace", R"({"id":"vscode\u0001work\u0001/p"})"), ok("null"));
  // With /p deleted the list is empty, so none of the refused saves for /q was stored.
  EXPECT_EQ(call(application, "list_workspaces"), ok("[]"));
  EXPECT_EQ(call(application, "delete_workspace", "{}"),
            err("invalid args `id` for command `delete_workspace`: command delete_workspace missing required key id"));
}
