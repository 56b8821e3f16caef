// The CLI account, terminal and workspace commands through the dispatcher: argument and reply
// shapes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/commands/dispatch.h"
#include "app/headless_application.h"
#include "sandbox.h"

using support::FakeSpec;
using support::Sandbox;
namespace stdfs = std::filesystem;

namespace {

class CommandsTest : public support::SandboxTest {
 protected:
  app::Reply call(std::string_view name, const char* arguments = "{}") {
    std::promise<app::Reply> done;
    auto reply = done.get_future();
    bool handled = app::dispatch_command(application, name, app::Arguments::from_json(arguments).value(),
                                         [&done](app::Reply r) { done.set_value(std::move(r)); });
    EXPECT_TRUE(handled) << name;
    if (!handled) return {};
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return reply.get();
  }
  // The success body, or "error: " and the rejection.
  std::string answer(std::string_view name, const char* arguments = "{}") {
    app::Reply r = call(name, arguments);
    return r.ok ? r.body : "error: " + r.body;
  }

  app::HeadlessApplication application;
};

}  // namespace

TEST_F(CommandsTest, AccountLifecycle) {
  EXPECT_EQ(answer("cli_available"), "false");
  sandbox.fake("claude");
  EXPECT_EQ(answer("cli_available"), "true");
  EXPECT_EQ(answer("list_cli_profiles"), "[]");

  EXPECT_EQ(answer("create_cli_profile", R"({"name":"Work"})"), "null");
  EXPECT_EQ(answer("create_cli_profile", R"({"name":"work"})"), R"(error: "CLI account already exists: work")");
  EXPECT_EQ(answer("rename_cli_profile", R"({"oldName":"Work","newName":"Job","extra":1})"), "null");

  app::Reply listed = call("list_cli_profiles");
  ASSERT_TRUE(listed.ok);
  auto profiles = engine::json::Json::parse(listed.body);
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0]["name"], "Job");
  EXPECT_EQ(profiles[0]["slug"], "work");
  EXPECT_EQ(profiles[0].size(), 17u);
  EXPECT_EQ(profiles[0].begin().key(), "name");

  EXPECT_EQ(answer("delete_cli_profile", R"({"name":"Job"})"),
            R"(error: "invalid args `purge` for command `delete_cli_profile`: command delete_cli_profile missing )"
            R"(required key purge")");
  EXPECT_EQ(answer("delete_cli_profile", R"({"name":"Job","purge":true})"), "null");
  EXPECT_FALSE(stdfs::exists(sandbox.cli_root() / "work"));
  EXPECT_EQ(answer("delete_cli_profile", R"({"name":"Job","purge":false})"), R"(error: "No such CLI account: Job")");
}

TEST_F(CommandsTest, AccountArgumentsAreCheckedFirst) {
  struct Case {
    const char* command;
    const char* arguments;
    const char* reply;
  };
  const Case cases[] = {
      {"create_cli_profile", "{}",
       R"(error: "invalid args `name` for command `create_cli_profile`: command create_cli_profile missing required )"
       R"(key name")"},
      {"create_cli_profile", R"({"name":null})",
       R"(error: "invalid args `name` for command `create_cli_profile`: invalid type: null, expected a string")"},
      {"rename_cli_profile", R"({"newName":"x"})",
       R"(error: "invalid args `oldName` for command `rename_cli_profile`: command rename_cli_profile missing )"
       R"(required key oldName")"},
      {"rename_cli_profile", R"({"oldName":"x","newName":1})",
       R"(error: "invalid args `newName` for command `rename_cli_profile`: invalid type: integer, expected a )"
       R"(string")"},
      {"rename_cli_profile", R"({"oldName":"Nobody","newName":"x"})", R"(error: "No such CLI account: Nobody")"},
      {"delete_cli_profile", R"({"name":"x","purge":"yes"})",
       R"(error: "invalid args `purge` for command `delete_cli_profile`: invalid type: string, expected a )"
       R"(boolean")"},
      {"create_cli_profile", R"({"name":"a\tb"})",
       R"(error: "A profile name cannot contain line breaks or control characters.")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.arguments);
    EXPECT_EQ(answer(c.command, c.arguments), c.reply);
  }
  EXPECT_FALSE(stdfs::exists(sandbox.cli_root()));
}

TEST_F(CommandsTest, ANameReachesOneAccountOnly) {
  // Once "Alpha" is shown as "beta-x", a new account of the slug beta-x would be reached by that
  // name too, and a delete by it could purge the wrong sign-in.
  const stdfs::path root = sandbox.cli_root();
  ASSERT_EQ(answer("create_cli_profile", R"({"name":"Alpha"})"), "null");
  ASSERT_EQ(answer("rename_cli_profile", R"({"oldName":"Alpha","newName":"beta-x"})"), "null");
  ASSERT_EQ(answer("create_cli_profile", R"({"name":"Gamma"})"), "null");
  struct Case {
    const char* command;
    const char* arguments;
    const char* reply;
  };
  const Case refused[] = {
      {"create_cli_profile", R"({"name":"Beta X"})", R"(error: "CLI account already exists: Beta X")"},
      {"create_cli_profile", R"({"name":" BETA_x "})", R"(error: "CLI account already exists:  BETA_x ")"},
      {"create_cli_profile", R"({"name":"beta-x"})", R"(error: "CLI account already exists: beta-x")"},
      {"create_cli_profile", R"({"name":"alpha"})", R"(error: "CLI account already exists: alpha")"},
      {"rename_cli_profile", R"({"oldName":"Gamma","newName":"beta-x"})", R"(error: "CLI account already exists: beta-x")"},
      {"rename_cli_profile", R"({"oldName":"Gamma","newName":"Alpha"})", R"(error: "CLI account already exists: Alpha")"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(answer(c.command, c.arguments), c.reply);
  }
  EXPECT_FALSE(stdfs::exists(root / "beta-x"));
  EXPECT_EQ(Sandbox::read(root / "launchers" / "gamma.name"), "Gamma");

  // The same pair as an earlier version left it on disk: each name stays with the account shown
  // under it, and the slug alone reaches its own account.
  ASSERT_EQ(answer("create_cli_profile", R"({"name":"Delta"})"), "null");
  Sandbox::write(root / "launchers" / "delta.name", "Beta X");
  stdfs::rename(root / "launchers" / "delta.sh", root / "launchers" / "beta-x.sh");
  stdfs::rename(root / "launchers" / "delta.name", root / "launchers" / "beta-x.name");
  stdfs::rename(root / "delta", root / "beta-x");
  for (const char* slug : {"alpha", "beta-x"}) Sandbox::write(root / slug / ".credentials.json", slug);
  Sandbox::write(root / "beta-x" / "projects" / "p" / "s1.jsonl", R"({"type":"user","message":{"content":"hi"}})" "\n");
  const Case pair[] = {
      {"set_cli_provider_config", R"({"name":"beta-x","config":{"auth_mode":"api_key","api_key":"sk-alpha"}})", "null"},
      {"get_cli_provider_config", R"({"name":"beta-x"})",
       R"({"auth_mode":"api_key","base_url":null,"api_key":"sk-alpha","model":null,"small_fast_model":null,)"
       R"("bridge":false,"bridge_port":null})"},
      {"get_cli_provider_config", R"({"name":"Beta X"})",
       R"({"auth_mode":"oauth","base_url":null,"api_key":null,"model":null,"small_fast_model":null,)"
       R"("bridge":false,"bridge_port":null})"},
      {"get_cli_provider_config", R"({"name":"alpha"})",
       R"({"auth_mode":"api_key","base_url":null,"api_key":"sk-alpha","model":null,"small_fast_model":null,)"
       R"("bridge":false,"bridge_port":null})"},
      {"list_cli_sessions", R"({"name":"beta-x"})", "[]"},
      {"delete_cli_profile", R"({"name":"beta-x","purge":true})", "null"},
      // Now that no account is shown as "beta-x", the slug reaches its own account.
      {"get_cli_provider_config", R"({"name":"beta-x"})",
       R"({"auth_mode":"oauth","base_url":null,"api_key":null,"model":null,"small_fast_model":null,)"
       R"("bridge":false,"bridge_port":null})"},
  };
  for (const auto& c : pair) {
    SCOPED_TRACE(std::string(c.command) + " " + c.arguments);
    EXPECT_EQ(answer(c.command, c.arguments), c.reply);
  }
  EXPECT_FALSE(stdfs::exists(root / "alpha"));
  EXPECT_FALSE(stdfs::exists(root / "beta-x" / "settings.json"));
  EXPECT_EQ(Sandbox::read(root / "beta-x" / ".credentials.json"), "beta-x");
  std::vector<std::string> shown;
  for (const auto& account : engine::json::Json::parse(answer("list_cli_profiles")))
    shown.push_back(account["name"].get<std::string>() + " (" + account["slug"].get<std::string>() + ")");
  EXPECT_EQ(shown, (std::vector<std::string>{"Beta X (beta-x)", "Gamma (gamma)"}));
}

TEST_F(CommandsTest, Terminals) {
  EXPECT_EQ(answer("list_terminals"), "[]");
  sandbox.fake("kitty");
  sandbox.fake("xterm");
  EXPECT_EQ(answer("list_terminals"), R"([{"id":"kitty","name":"kitty"},{"id":"xterm","name":"xterm"}])");

  EXPECT_EQ(answer("get_default_terminal"), "null");
  EXPECT_EQ(answer("set_custom_terminal", R"({"path":"/no/such/term"})"), "null");
  EXPECT_EQ(answer("get_default_terminal"), R"("custom")");
  EXPECT_EQ(answer("get_custom_terminal_path"), R"("/no/such/term")");
  EXPECT_EQ(answer("set_default_terminal", R"({"id":"xterm"})"), "null");
  EXPECT_EQ(answer("get_default_terminal"), R"("xterm")");
  EXPECT_EQ(answer("set_default_terminal", "{}"), "null");
  EXPECT_EQ(answer("get_default_terminal"), "null");
  EXPECT_EQ(answer("get_custom_terminal_path"), R"("/no/such/term")");
  EXPECT_EQ(answer("set_default_terminal", R"({"id":5})"),
            R"(error: "invalid args `id` for command `set_default_terminal`: invalid type: integer, expected a )"
            R"(string")");
  EXPECT_EQ(answer("set_custom_terminal", R"({"path":null})"),
            R"(error: "invalid args `path` for command `set_custom_terminal`: invalid type: null, expected a string")");
}

TEST_F(CommandsTest, PickTerminalProgram) {
  EXPECT_EQ(answer("pick_terminal_exe"),
            "error: \"No file dialog tool found \u2014 install `zenity` (GNOME) or `kdialog` (KDE) to pick a folder "
            "or program.\"");
  sandbox.fake("kdialog", FakeSpec{.stdout_text = "/opt/term\n"});
  EXPECT_EQ(answer("pick_terminal_exe"), R"("/opt/term")");
  sandbox.fake("kdialog", FakeSpec{.status = 1});
  EXPECT_EQ(answer("pick_terminal_exe"), "null");
}

TEST_F(CommandsTest, Workspaces) {
  const char* save = R"({"accountSlug":"work","accountName":"Work","ideId":"vscode","ideName":"VS Code",)"
                     R"("projectPath":"/p","now":0})";
  EXPECT_EQ(answer("list_workspaces"), "[]");
  EXPECT_EQ(answer("save_workspace", save), "null");
  EXPECT_EQ(answer("list_workspaces"),
            R"([{"id":"vscode\u0001work\u0001/p","account_slug":"work","account_name":"Work","ide_id":"vscode",)"
            R"("ide_name":"VS Code","project_path":"/p","created":0,"last_opened":0}])");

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
    std::string arguments = R"({"accountSlug":"work","accountName":"Work","ideId":"vscode","ideName":"VS Code",)"
                            R"("projectPath":"/q","now":)" +
                            std::string(c.now) + "}";
    app::Reply r = call("save_workspace", arguments.c_str());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(engine::json::Json::parse(r.body), "invalid args `now` for command `save_workspace`: " + std::string(c.reason));
  }
  EXPECT_EQ(answer("save_workspace", R"({"accountSlug":"work","now":1})"),
            R"(error: "invalid args `accountName` for command `save_workspace`: command save_workspace missing )"
            R"(required key accountName")");

  EXPECT_EQ(answer("delete_workspace", R"({"id":"no such id"})"), "null");
  EXPECT_EQ(answer("delete_workspace", R"({"id":"vscode\u0001work\u0001/p"})"), "null");
  EXPECT_EQ(answer("list_workspaces"), "[]");
  EXPECT_EQ(answer("delete_workspace", "{}"),
            R"(error: "invalid args `id` for command `delete_workspace`: command delete_workspace missing required key )"
            R"(id")");
}
