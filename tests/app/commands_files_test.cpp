// The commands against files that are not what they should be: named pipes where a file is
// expected, truncated files holding secrets, and the outside tool's files shared through links.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/headless_application.h"
#include "dispatch_call.h"
#include "engine/common/json.h"
#include "sandbox.h"
#include "system_root.h"

namespace stdfs = std::filesystem;
using namespace support::commands;
using support::FakeSpec;
using support::Sandbox;

namespace {

const char* const k_session = "0b6c3a52-3a8e-4c35-9d8e-0a3d6f5e2b11";
const char* const k_piped_session = "5d1f0a7e-0000-4c35-9d8e-0a3d6f5e2b11";

class FileCommands : public support::SandboxTest {
 protected:
  void SetUp() override {
    sandbox.fake("claude");
    sandbox.fake("update-desktop-database");
    sandbox.fake("xdg-mime");
    sandbox.fake("which", FakeSpec{.status = 1});
    sandbox.fake_at(system.path() / "usr/bin/claude-desktop", FakeSpec{.stay = true});
    for (const char* name : {"Work", "Home"}) {
      ASSERT_EQ(call(application, "create_cli_profile", std::string(R"({"name":")") + name + "\"}"), ok("null"));
    }
    ASSERT_EQ(call(application, "create_profile", R"({"name":"Desk"})"), ok("null"));
  }

  stdfs::path account(const char* slug = "work") const { return sandbox.cli_root() / slug; }
  stdfs::path desk() const { return sandbox.data_home() / "lumivara/desktop/desk"; }

  support::SystemRoot system{sandbox};
  app::HeadlessApplication application;
};

bool is_pipe(const stdfs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

struct Meta {
  ino_t inode = 0;
  unsigned mode = 0;
};

Meta meta_of(const stdfs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<unsigned>(st.st_mode & 07777)};
}

}  // namespace

TEST_F(FileCommands, ANamedPipeWhereAFileBelongsIsUnreadableAndNeverWaitedFor) {
  // Nothing ever writes into these pipes: a command that opened one to read would wait forever,
  // and the test would end by its time limit.
  Sandbox::write(account() / "projects/-srv-app" / (std::string(k_session) + ".jsonl"),
                 R"({"type":"user","cwd":"/srv/app","message":{"content":"Fix the build"}})" "\n");
  struct Case {
    const char* label;
    stdfs::path pipe;
    const char* command;
    std::string arguments;
    std::string reply;    // the whole reply, or its beginning when `prefix`
    bool prefix = false;
    std::optional<stdfs::path> signed_in;  // a .credentials.json written for the case
  };
  const std::string work = R"({"name":"Work"})";
  const std::string piped_copy =
      std::string(R"({"from":"Work","to":"Home","id":")") + k_piped_session + "\"}";
  const stdfs::path transcript = account() / "projects/-srv-app" / (std::string(k_piped_session) + ".jsonl");
  const Case cases[] = {
      {"a transcript is left out of the list", transcript, "list_cli_sessions", work,
       ok(R"([{"id":")" + std::string(k_session) + R"(","title":"Fix the build")"), true},
      {"a transcript is not copied", transcript, "copy_cli_session", piped_copy,
       err("That session's transcript is gone from the source.")},
      {".claude.json of a signed-in account is left alone by the listing", account() / ".claude.json",
       "list_cli_profiles", "{}", ok(R"([{"name":"Home")"), true, account() / ".credentials.json"},
      {".claude.json leaves the usage board whole", account() / ".claude.json", "refresh_all_usage", "{}",
       ok(R"([{"key":"desktop:desk")"), true},
      {".credentials.json makes the account signed out", account() / ".credentials.json", "list_cli_profiles", "{}",
       ok(R"([{"name":"Home")"), true},
      {".credentials.json gives no live usage", account() / ".credentials.json", "fetch_live_cli_usage", work,
       err("No stored credentials for this account.")},
      {".credentials.json gives no model directory", account() / ".credentials.json", "refresh_cli_provider_models",
       work, err("No stored credentials for this account.")},
      {"settings.json reads as empty", account() / "settings.json", "get_cli_provider_config", work,
       ok(R"({"auth_mode":"oauth","base_url":null,"api_key":null,"model":null,"small_fast_model":null,"bridge":false,)"
          R"("bridge_port":null})")},
      {"settings.json is not edited", account() / "settings.json", "set_cli_provider_config",
       R"({"name":"Work","config":{"auth_mode":"oauth"}})",
       err("existing settings.json cannot be read: Not a regular file")},
      {"models.json reads as empty", sandbox.cli_root() / "models.json", "list_cli_provider_models", work, ok("[]")},
      {"workspaces.json reads as empty", sandbox.cli_root() / "workspaces.json", "list_workspaces", "{}", ok("[]")},
      {"launch-history.json reads as empty", sandbox.cli_root() / "launch-history.json", "get_launch_history", work,
       ok("[]")},
      {"app-settings.json gives the defaults", sandbox.cli_root() / "app-settings.json", "get_app_prefs", "{}",
       ok(R"({"tray":true,"close_to_tray":null,)"), true},
      {"desktop-settings.json gives the defaults", sandbox.cli_root() / "desktop-settings.json",
       "get_reopen_after_update", "{}", ok("true")},
      {"plan-usage-history.json gives no usage", desk() / "plan-usage-history.json", "fetch_desktop_usage",
       R"({"name":"Desk"})", ok("[null,null]")},
      {"plan-usage-history.json leaves the listing whole", desk() / "plan-usage-history.json", "list_profiles", "{}",
       ok(R"([{"name":"Desk")"), true},
      {"a Code-tab index entry is left out", desk() / "claude-code-sessions/acct/folder/local_x.json",
       "list_desktop_sessions", R"({"name":"Desk"})", ok("[]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::create_directories(c.pipe.parent_path());
    ASSERT_EQ(::mkfifo(c.pipe.c_str(), 0600), 0) << c.pipe;
    if (c.signed_in) Sandbox::write(*c.signed_in, "{}");
    std::string reply = call(application, c.command, c.arguments);
    if (c.prefix) EXPECT_TRUE(reply.starts_with(c.reply)) << reply;
    else EXPECT_EQ(reply, c.reply);
    EXPECT_TRUE(is_pipe(c.pipe));
    stdfs::remove(c.pipe);
    if (c.signed_in) stdfs::remove(*c.signed_in);
  }
}

TEST_F(FileCommands, ATruncatedFileWithASecretIsReportedByPositionAlone) {
  struct Case {
    const char* label;
    const char* file;  // in the account directory
    std::string text;
    const char* command;
    std::string arguments;
    std::string reply;
  };
  const std::string work = R"({"name":"Work"})";
  const std::string save = R"({"name":"Work","config":{"auth_mode":"oauth"}})";
  const std::string token = R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-SECRET)";
  const Case cases[] = {
      {"live usage", ".credentials.json", token, "fetch_live_cli_usage", work,
       err(".credentials.json is not valid JSON: parse error at line 1, column 52: syntax error while parsing value - "
           "invalid string: missing closing quote")},
      {"model directory", ".credentials.json", token, "refresh_cli_provider_models", work,
       err(".credentials.json is not valid JSON: parse error at line 1, column 52: syntax error while parsing value - "
           "invalid string: missing closing quote")},
      {"a token that is no string", ".credentials.json", R"({"claudeAiOauth":{"accessToken":sk-ant-SECRET}})",
       "fetch_live_cli_usage", work,
       err(".credentials.json is not valid JSON: parse error at line 1, column 33: syntax error while parsing value - "
           "invalid literal")},
      {"provider key", "settings.json", "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"sk-ant-api03-SECRET",
       "set_cli_provider_config", save,
       err("existing settings.json is not valid JSON: parse error at line 3, column 48: syntax error while parsing "
           "value - invalid string: missing closing quote")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox::write(account() / c.file, c.text);
    std::string reply = call(application, c.command, c.arguments);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(reply.find("SECRET"), std::string::npos);
    EXPECT_EQ(Sandbox::read(account() / c.file), c.text);
    stdfs::remove(account() / c.file);
  }
}

TEST_F(FileCommands, TheToolsFilesAreReplacedWholeAndALinkStaysALink) {
  struct Case {
    const char* label;
    const char* file;            // in the account directory
    std::vector<std::string> links;  // the chain from the file to the shared one; none: a plain file
    unsigned mode;               // of the shared file before
    const char* command;
    std::string arguments;
    const char* kept_key;   // a key of the old file that must survive
    const char* added_key;  // a key the command must have written
    unsigned mode_after;
  };
  const std::string oauth = R"({"name":"Work","config":{"auth_mode":"oauth","model":"opus"}})";
  const std::string keyed = R"({"name":"Work","config":{"auth_mode":"api_key","api_key":"sk-1"}})";
  const Case cases[] = {
      {"settings.json through a link", "settings.json", {"../../shared/settings.json"}, 0640,
       "set_cli_provider_config", oauth, "theme", "env", 0640},
      {"settings.json holding a key becomes private", "settings.json", {"../../shared/settings.json"}, 0644,
       "set_cli_provider_config", keyed, "theme", "env", 0600},
      {"settings.json as a plain file", "settings.json", {}, 0644, "set_cli_provider_config", oauth, "theme",
       "env", 0644},
      // The account's state is this user's alone, whatever mode it had.
      {".claude.json through two links", ".claude.json", {"hop.json", "../../shared/state.json"}, 0640,
       "list_cli_profiles", "{}", "theme", "hasCompletedOnboarding", 0600},
      {".claude.json as a plain file", ".claude.json", {}, 0644, "list_cli_profiles", "{}", "theme",
       "hasCompletedOnboarding", 0600},
  };
  Sandbox::write(account() / ".credentials.json", "{}");  // signed in, so the listing marks onboarding
  const stdfs::path shared_dir = sandbox.data_home() / "lumivara/shared";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(shared_dir);
    stdfs::create_directories(shared_dir);
    const stdfs::path file = account() / c.file;
    stdfs::remove(file);
    stdfs::remove(account() / "hop.json");
    // The file itself, or each link of the chain in turn, ending at the shared file.
    stdfs::path real = file;
    std::vector<stdfs::path> chain;
    for (const std::string& target : c.links) {
      stdfs::create_symlink(target, real);
      chain.push_back(real);
      real = (real.parent_path() / target).lexically_normal();
    }
    Sandbox::write(real, R"({"theme":"dark"})");
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
    const Meta before = meta_of(real);

    std::string reply = call(application, c.command, c.arguments);
    EXPECT_TRUE(reply.starts_with("ok:")) << reply;

    for (size_t i = 0; i < chain.size(); ++i) {
      EXPECT_TRUE(stdfs::is_symlink(chain[i])) << chain[i];
      EXPECT_EQ(stdfs::read_symlink(chain[i]).string(), c.links[i]);
    }
    const Meta after = meta_of(real);
    EXPECT_NE(after.inode, before.inode) << "rewritten in place";
    EXPECT_EQ(after.mode, c.mode_after);
    auto doc = engine::json::parse(Sandbox::read(real));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ((*doc)[c.kept_key], "dark");
    EXPECT_TRUE(doc->contains(c.added_key)) << Sandbox::read(real);
    // Nothing but the file is left where it was written.
    size_t beside = 0;
    for (const auto& entry : stdfs::directory_iterator(real.parent_path()))
      beside += entry.path().filename().string().find("lumivara-tmp") != std::string::npos;
    EXPECT_EQ(beside, 0u);
  }
}
