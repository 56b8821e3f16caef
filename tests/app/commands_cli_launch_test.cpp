// Sign-in, launch, resume, launch history, live usage, provider and saved-model commands through
// the dispatcher: argument and reply shapes.
#include <gtest/gtest.h>

#include "app/headless_application.h"
#include "dispatch_call.h"
#include "engine/cli/cli.h"
#include "sandbox.h"

using engine::json::Json;
using namespace support::commands;
using support::FakeSpec;
using support::Sandbox;
namespace stdfs = std::filesystem;

namespace {

class CliCommandsTest : public support::SandboxTest {
 protected:
  void SetUp() override {
    m_claude = sandbox.fake("claude");
    ASSERT_TRUE(engine::cli::create("Work"));
  }

  std::string settings() const { return Sandbox::read(sandbox.cli_root() / "work" / "settings.json"); }
  stdfs::path project() const {
    stdfs::path dir = sandbox.root() / "project";
    stdfs::create_directories(dir);
    return dir;
  }

  app::HeadlessApplication application;
  stdfs::path m_claude;
};

}  // namespace

TEST_F(CliCommandsTest, LoginLaunchAndHistory) {
  EXPECT_EQ(call(application, "login_cli_profile", R"({"name":"Nobody"})"), err("No such CLI account: Nobody"));
  EXPECT_EQ(call(application, "login_cli_profile", "{}"),
            err("invalid args `name` for command `login_cli_profile`: command login_cli_profile missing required key "
                "name"));
  EXPECT_EQ(call(application, "launch_cli_profile", R"({"name":"Work"})"),
            err("No terminal emulator found. Install one (e.g. gnome-terminal, konsole, kitty) or set $TERMINAL."));

  sandbox.fake("xterm", FakeSpec{.script = "exec \"${@:2}\""});
  EXPECT_EQ(call(application, "login_cli_profile", R"({"name":"Work"})"), ok("null"));
  auto calls = sandbox.wait_for_calls(m_claude, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"auth", "login"}));

  // Absent and null flags are false; a blank model adds nothing; no folder means the home.
  EXPECT_EQ(call(application, "launch_cli_profile", R"({"name":"Work","projectPath":null,"model":"  ",)"
                                                    R"("skipPermissions":null})"),
            ok("null"));
  calls = sandbox.wait_for_calls(m_claude, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].args().empty());
  EXPECT_EQ(calls[1].cwd, sandbox.home().string());
  EXPECT_EQ(call(application, "get_launch_history", R"({"name":"Work"})"), ok("[]"));

  std::string folder = project().string();
  EXPECT_EQ(call(application, "launch_cli_profile", Json{{"name", "Work"},
                                              {"projectPath", folder},
                                              {"model", "sonnet"},
                                              {"skipPermissions", true},
                                              {"remoteControl", false}}
                                             .dump()),
            ok("null"));
  calls = sandbox.wait_for_calls(m_claude, 3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].args(), (std::vector<std::string>{"--model", "sonnet", "--dangerously-skip-permissions"}));
  EXPECT_EQ(calls[2].cwd, folder);
  EXPECT_EQ(call(application, "get_launch_history", R"({"name":"Work"})"), ok(Json::array({folder}).dump()));
  EXPECT_EQ(call(application, "get_launch_history", R"({"name":"Nobody"})"), ok("[]"));
  Json workspaces = call_json(application, "list_workspaces");
  ASSERT_EQ(workspaces.size(), 1u);
  EXPECT_EQ(workspaces[0]["ide_id"], "terminal");

  EXPECT_EQ(call(application, "launch_cli_profile", R"({"name":"Work","skipPermissions":"yes"})"),
            err("invalid args `skipPermissions` for command `launch_cli_profile`: invalid type: string, expected a "
                "boolean"));
  EXPECT_EQ(call(application, "launch_cli_profile", R"({"name":"Work","projectPath":5})"),
            err("invalid args `projectPath` for command `launch_cli_profile`: invalid type: integer, expected a "
                "string"));
  EXPECT_EQ(sandbox.calls(m_claude).size(), 3u);
}

TEST_F(CliCommandsTest, ResumeSession) {
  EXPECT_EQ(call(application, "resume_cli_session", R"({"name":"Work","id":"ab"})"),
            err("invalid args `cwd` for command `resume_cli_session`: command resume_cli_session missing required key "
                "cwd"));
  EXPECT_EQ(call(application, "resume_cli_session", R"({"name":"Work","cwd":"/x","id":"a/b"})"),
            err("That is not a Claude Code session id."));
  EXPECT_EQ(call(application, "resume_cli_session", R"({"name":"Work","cwd":"/no/such","id":"ab"})"),
            err("The session's project folder no longer exists: /no/such"));
  sandbox.fake("xterm", FakeSpec{.script = "exec \"${@:2}\""});
  std::string folder = project().string();
  EXPECT_EQ(call(application, "resume_cli_session", Json{{"name", "Work"}, {"cwd", folder}, {"id", "0a-1B"}}.dump()),
            ok("null"));
  auto calls = sandbox.wait_for_calls(m_claude, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"--resume", "0a-1B", "--model", "default"}));
  EXPECT_EQ(calls[0].cwd, folder);
}

TEST_F(CliCommandsTest, LiveUsageReachesTheBoardBeforeTheReply) {
  // The board's row for this account, as get_usage_board answers it.
  auto row = [&] { return call_json(application, "get_usage_board")[0]; };
  EXPECT_EQ(call(application, "fetch_live_cli_usage", R"({"name":"Work"})"),
            err("No stored credentials for this account."));
  EXPECT_EQ(call(application, "get_usage_board"), ok("[]"));  // no row yet, so nothing to mark
  EXPECT_EQ(call(application, "refresh_tray"), ok("null"));
  ASSERT_EQ(row()["key"], "cli:work");
  EXPECT_EQ(row()["stale"], false);

  Sandbox::write(sandbox.cli_root() / "work" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"t"}})");
  sandbox.fake("curl", FakeSpec{.stdout_text = "expiredHTTP_STATUS:401"});
  EXPECT_EQ(call(application, "fetch_live_cli_usage", R"({"name":"Work"})"), err("AUTH_EXPIRED"));
  EXPECT_EQ(row()["stale"], true);

  sandbox.fake("curl", FakeSpec{.stdout_text = R"({"five_hour":{"utilization":50.2}}HTTP_STATUS:200)"});
  Json reading = call_json(application, "fetch_live_cli_usage", R"({"name":"work"})");
  EXPECT_EQ(reading["session_pct"], 50);
  EXPECT_EQ(reading["weekly_pct"], nullptr);
  EXPECT_TRUE(reading["fetched_at"].is_number());
  std::vector<std::string> keys;
  for (const auto& [key, value] : reading.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_pct", "weekly_pct", "session_resets_at", "weekly_resets_at",
                                            "fetched_at"}));
  EXPECT_EQ(row()["stale"], false);
  EXPECT_EQ(row()["reading"], reading);
  EXPECT_EQ(call(application, "fetch_live_cli_usage", "{}"),
            err("invalid args `name` for command `fetch_live_cli_usage`: command fetch_live_cli_usage missing required "
                "key name"));
}

TEST_F(CliCommandsTest, ProviderConfigRoundTrip) {
  EXPECT_EQ(call(application, "get_cli_provider_config", R"({"name":"Work"})"),
            ok(R"({"auth_mode":"oauth","base_url":null,"api_key":null,"model":null,"small_fast_model":null,)"
            R"("bridge":false,"bridge_port":null})"));
  EXPECT_EQ(call(application, "set_cli_provider_config",
                   R"({"name":"Work","config":{"auth_mode":"api_key","api_key":"k","base_url":"https://p","x":1}})"),
            ok("null"));
  EXPECT_EQ(call(application, "get_cli_provider_config", R"({"name":"Work"})"),
            ok(R"({"auth_mode":"api_key","base_url":"https://p","api_key":"k","model":null,"small_fast_model":null,)"
            R"("bridge":false,"bridge_port":null})"));
  EXPECT_EQ(call(application, "set_cli_provider_config",
                   R"({"name":"Work","config":["oauth",null,null,"opus",null,true,8080]})"),
            ok("null"));
  EXPECT_EQ(call(application, "get_cli_provider_config", R"({"name":"work"})"),
            ok(R"({"auth_mode":"oauth","base_url":null,"api_key":null,"model":"opus","small_fast_model":null,)"
            R"("bridge":false,"bridge_port":null})"));

  std::string before = settings();
  struct Case {
    const char* arguments;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"name":"Work","config":null})",
       err("invalid args `config` for command `set_cli_provider_config`: invalid type: null, expected struct "
           "ProviderConfig")},
      {R"({"name":"Work"})",
       err("invalid args `config` for command `set_cli_provider_config`: command set_cli_provider_config missing "
           "required key config")},
      {R"({"name":"Work","config":{"api_key":"k"}})",
       err("invalid args `config` for command `set_cli_provider_config`: missing field `auth_mode`")},
      {R"({"name":"Work","config":{"auth_mode":"oauth","bridge_port":70000}})",
       err("invalid args `config` for command `set_cli_provider_config`: field `bridge_port`: invalid value: integer, "
           "expected u16")},
      // A key pasted into the wrong field is not sent back.
      {R"({"name":"Work","config":{"auth_mode":"api_key","api_key":"k","bridge":"sk-ant-api03-SECRET"}})",
       err("invalid args `config` for command `set_cli_provider_config`: field `bridge`: invalid type: string, "
           "expected a boolean")},
      {R"({"name":"Work","config":["api_key","https://p.example","sk-ant-api03-SECRET","m","s","sk-ant-api03-SECRET"]})",
       err("invalid args `config` for command `set_cli_provider_config`: field `bridge`: invalid type: string, "
           "expected a boolean")},
      {R"({"name":"Work","config":{"auth_mode":"api_key","bridge":true}})",
       err("The provider bridge isn't available on Linux yet \u2014 turn Bridge off to save.")},
      {R"({"name":"Nobody","config":{"auth_mode":"oauth"}})", err("No such CLI account: Nobody")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(call(application, "set_cli_provider_config", c.arguments), c.reply);
  }
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(call(application, "get_cli_provider_config", R"({"name":"Nobody"})"), err("No such CLI account: Nobody"));
}

TEST_F(CliCommandsTest, ProbeProvider) {
  EXPECT_EQ(call(application, "probe_cli_provider", R"({"baseUrl":"  / "})"), err("Enter a base URL first."));
  EXPECT_EQ(call(application, "probe_cli_provider", "{}"),
            err("invalid args `baseUrl` for command `probe_cli_provider`: command probe_cli_provider missing required "
                "key baseUrl"));
  sandbox.use_real("cp");
  std::string keep = (sandbox.root() / "request").string();
  sandbox.fake("curl", FakeSpec{.stdout_text = "{}HTTP_STATUS:400", .script = "cp \"$2\" '" + keep + "'"});
  for (const char* arguments : {R"({"baseUrl":"http://p/chat/completions"})", R"({"baseUrl":"http://p","apiKey":null})"}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(call(application, "probe_cli_provider", arguments),
              ok("{\"protocol\":\"anthropic\",\"bridge\":false,\"base_url\":\"http://p\",\"message\":\"http://p "
                 "answers "
              "/v1/messages \u2014 Claude Code can talk to it directly.\"}"));
    EXPECT_EQ(Sandbox::read(keep).find("Authorization"), std::string::npos);
  }
  ASSERT_EQ(call(application, "probe_cli_provider", R"({"baseUrl":"http://p","apiKey":"sk"})").substr(0, 15),
            ok("{\"protocol\":"));
  EXPECT_NE(Sandbox::read(keep).find("header = \"x-api-key: sk\""), std::string::npos);
}

TEST_F(CliCommandsTest, SavedModels) {
  EXPECT_EQ(call(application, "list_cli_provider_models", R"({"name":"Work"})"), ok("[]"));
  EXPECT_EQ(call(application, "add_cli_provider_model", R"({"name":"Work","id":"a"})"), ok("null"));
  EXPECT_EQ(call(application, "add_cli_provider_model", R"({"name":"Work","id":"b","label":""})"), ok("null"));
  EXPECT_EQ(call(application, "add_cli_provider_model", R"({"name":"Work","id":"c","label":"See"})"), ok("null"));
  EXPECT_EQ(call(application, "update_cli_provider_model", R"({"name":"Work","oldId":"a","newId":"a2","label":null})"),
            ok("null"));
  EXPECT_EQ(call(application, "list_cli_provider_models", R"({"name":"Work"})"),
            ok(R"([{"id":"a2","label":null},{"id":"b","label":null},{"id":"c","label":"See"}])"));
  EXPECT_EQ(call(application, "update_cli_provider_model", R"({"name":"Work","oldId":"a2","newId":"c"})"),
            err(R"(A model "c" already exists for this account.)"));
  EXPECT_EQ(call(application, "update_cli_provider_model", R"({"name":"Work","newId":"c"})"),
            err("invalid args `oldId` for command `update_cli_provider_model`: command update_cli_provider_model "
                "missing required key oldId"));
  EXPECT_EQ(call(application, "add_cli_provider_model", R"({"name":"Work","id":" "})"),
            err("Model id cannot be empty."));
  EXPECT_EQ(call(application, "remove_cli_provider_model", R"({"name":"Work","id":"b"})"), ok("null"));
  EXPECT_EQ(call(application, "remove_cli_provider_model", R"({"name":"Nobody","id":"b"})"), ok("null"));
  EXPECT_EQ(call(application, "remove_cli_provider_model", R"({"name":"Work"})"),
            err("invalid args `id` for command `remove_cli_provider_model`: command remove_cli_provider_model missing "
                "required key id"));

  EXPECT_EQ(call(application, "refresh_cli_provider_models", R"({"name":"Work"})"),
            err("No stored credentials for this account."));
  Sandbox::write(sandbox.cli_root() / "work" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"t"}})");
  sandbox.fake("curl", FakeSpec{.stdout_text = R"({"data":[{"id":"c","display_name":"C"},{"id":"d"}]}HTTP_STATUS:200)"});
  EXPECT_EQ(call(application, "refresh_cli_provider_models", R"({"name":"Work"})"),
            ok(R"([{"id":"a2","label":null},{"id":"c","label":"See"},{"id":"d","label":null}])"));
  EXPECT_EQ(call(application, "list_cli_provider_models", R"({"name":"Nobody"})"), err("No such CLI account: Nobody"));
}
