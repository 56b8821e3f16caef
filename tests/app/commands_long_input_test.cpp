// Every error text that quotes an input quotes at most 200 characters of it and "…": a command
// given a 10 MB argument answers a short text, on the Desktop side and the CLI side alike.
#include <gtest/gtest.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/dispatch.h"
#include "app/headless_application.h"
#include "dispatch_call.h"
#include "engine/common/json.h"
#include "sandbox.h"
#include "system_root.h"

using namespace support::commands;
using support::Sandbox;

namespace {

const std::string k_huge(10 << 20, 'x');
// The quote of k_huge in any text.
const std::string k_quoted = std::string(200, 'x') + "\u2026";
// A name whose slug is that of an existing account or profile, 10 MB long.
const std::string k_huge_work = "Work" + std::string(10 << 20, '!');
const std::string k_quoted_work = "Work" + std::string(196, '!') + "\u2026";

// `pattern` with every marker replaced by its text.
std::string expand(std::string pattern, std::initializer_list<std::pair<std::string_view, const std::string&>> markers) {
  for (const auto& [marker, text] : markers)
    for (size_t at = pattern.find(marker); at != std::string::npos; at = pattern.find(marker, at + text.size()))
      pattern.replace(at, marker.size(), text);
  return pattern;
}

class LongInputs : public support::SandboxTest {
 protected:
  void SetUp() override {
    support::fake_desktop_programs(sandbox,
                                   {.claude_desktop = support::FakeSpec{}, .claude_desktop_at = system.claude_desktop()});
    ASSERT_EQ(call(application, "create_profile", R"({"name":"Work"})"), ok("null"));
    for (const char* name : {"Work", "Home"})
      ASSERT_EQ(call(application, "create_cli_profile", std::string(R"({"name":")") + name + "\"}"), ok("null"));
    // A saved model of the huge id, for a rename onto it.
    ASSERT_EQ(call(application, "add_cli_provider_model", R"({"name":"Work","id":")" + k_huge + "\"}"), ok("null"));
  }

  support::SystemRoot system{sandbox};
  app::HeadlessApplication application;
};

// One call of `command`. In the arguments $X stands for 10 MB of "x" and $W for "Work" and 10 MB
// of "!"; in the reply $Q, $P and $V for their quotes as an input, a path after "/" and a name.
struct Case {
  const char* command;
  const char* arguments;
  const char* reply;  // the rejection's text
};

void expect_bounded(app::Application& application, std::span<const Case> cases) {
  const std::string quoted_path = "/" + std::string(199, 'x') + "\u2026";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.arguments);
    std::string arguments = expand(c.arguments, {{"$X", k_huge}, {"$W", k_huge_work}});
    std::string reply = expand(c.reply, {{"$Q", k_quoted}, {"$V", k_quoted_work}, {"$P", quoted_path}});
    const std::string answered = call(application, c.command, arguments);
    EXPECT_LT(answered.size(), 1000u);
    EXPECT_EQ(answered, support::err(reply));
  }
}

}  // namespace

TEST_F(LongInputs, DesktopSideTextsQuoteABoundedPart) {
  const Case cases[] = {
      {"create_profile", R"({"name":"$W"})", "Profile already exists: $V"},
      {"create_profile", R"({"name":"New","color":"$X"})", "Unrecognized color '$Q'."},
      {"launch_profile", R"({"name":"$X"})", "No such profile: $Q"},
      {"quit_profile", R"({"name":"$X"})", "No such profile: $Q"},
      {"delete_profile", R"({"name":"$X","purge":true})", "No such profile: $Q"},
      {"set_profile_color", R"({"name":"$X","color":"red"})", "No such profile: $Q"},
      {"set_profile_color", R"({"name":"Work","color":"$X"})", "Unrecognized color '$Q'."},
      {"set_desktop_claude_code_isolation", R"({"name":"$X","on":true})", "No such profile: $Q"},
      {"list_desktop_sessions", R"({"name":"$X"})", "No such profile: $Q"},
      {"copy_desktop_session", R"({"from":"$X","to":"Work","id":"local_1"})", "No such profile: $Q"},
      {"copy_desktop_session", R"({"from":"Work","to":"$X","id":"local_1"})", "No such profile: $Q"},
      {"set_desktop_exe_override", R"({"path":"/$X"})", "Not an executable file: $P"},
      {"set_app_prefs", R"({"prefs":{"$X":1,"$X":2}})", "invalid args `prefs` for command `set_app_prefs`: duplicate "
                                                        "field `$Q`"},
  };
  expect_bounded(application, cases);
  EXPECT_EQ(app::not_found_text(k_huge), "Command " + k_quoted + " not found");
}

TEST_F(LongInputs, CliSideTextsQuoteABoundedPart) {
  const Case cases[] = {
      {"create_cli_profile", R"({"name":"$W"})", "CLI account already exists: $V"},
      {"rename_cli_profile", R"({"oldName":"$X","newName":"New"})", "No such CLI account: $Q"},
      {"rename_cli_profile", R"({"oldName":"Home","newName":"$W"})", "CLI account already exists: $V"},
      // A rename takes the limit of a create: the name goes into the launcher and every listing.
      {"create_cli_profile", R"({"name":"$X"})", "Name is too long: use at most 244 letters, numbers and spaces."},
      {"rename_cli_profile", R"({"oldName":"Home","newName":"$X"})",
       "Name is too long: use at most 244 letters, numbers and spaces."},
      {"delete_cli_profile", R"({"name":"$X","purge":true})", "No such CLI account: $Q"},
      {"login_cli_profile", R"({"name":"$X"})", "No such CLI account: $Q"},
      {"launch_cli_profile", R"({"name":"$X"})", "No such CLI account: $Q"},
      {"launch_cli_profile", R"({"name":"Work","projectPath":"$X"})",
       "The project folder must be an absolute path: $Q"},
      {"launch_cli_profile", R"({"name":"Work","projectPath":"/$X"})", "The project folder does not exist: $P"},
      {"list_cli_sessions", R"({"name":"$X"})", "No such CLI account: $Q"},
      {"copy_cli_session", R"({"from":"$X","to":"Work","id":"ab"})", "No such CLI account: $Q"},
      {"copy_cli_session", R"({"from":"Work","to":"$X","id":"ab"})", "No such CLI account: $Q"},
      {"resume_cli_session", R"({"name":"$X","cwd":"/","id":"ab"})", "No such CLI account: $Q"},
      {"resume_cli_session", R"({"name":"Work","cwd":"/$X","id":"ab"})", "The session's project folder no longer "
                                                                         "exists: $P"},
      {"get_cli_provider_config", R"({"name":"$X"})", "No such CLI account: $Q"},
      {"set_cli_provider_config", R"({"name":"$X","config":{"auth_mode":"oauth"}})", "No such CLI account: $Q"},
      {"set_cli_provider_config", R"({"name":"Work","config":{"auth_mode":"oauth","$X":1,"$X":2}})",
       "invalid args `config` for command `set_cli_provider_config`: duplicate field `$Q`"},
      {"list_cli_provider_models", R"({"name":"$X"})", "No such CLI account: $Q"},
      {"add_cli_provider_model", R"({"name":"$X","id":"m"})", "No such CLI account: $Q"},
      {"update_cli_provider_model", R"({"name":"$X","oldId":"a","newId":"b"})", "No such CLI account: $Q"},
      {"update_cli_provider_model", R"({"name":"Work","oldId":"a","newId":"$X"})",
       "A model \"$Q\" already exists for this account."},
      {"open_in_ide", R"({"account":"Work","ideId":"vscode","projectPath":"/$X"})", "Not a folder: $P"},
      {"open_in_ide", R"({"account":"Work","ideId":"$X","projectPath":"/"})", "IDE not found: $Q"},
  };
  expect_bounded(application, cases);
}

TEST_F(LongInputs, AProbeOfAHugeAddressQuotesItBounded) {
  sandbox.use_real("curl");
  const std::string url = "http://127.0.0.1:9/" + k_huge;
  const std::string reply = call(application, "probe_cli_provider", R"({"baseUrl":")" + url + "\"}");
  EXPECT_LT(reply.size(), 1000u) << reply.substr(0, 1000);
  const std::string prefix = "err:\"Could not reach " + url.substr(0, 200) + "\u2026: ";
  EXPECT_TRUE(reply.starts_with(prefix)) << reply.substr(0, 400);
}
