#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/headless_application.h"
#include "dispatch_call.h"
#include "sandbox.h"
#include "system_root.h"

using namespace support::commands;
using support::Sandbox;
using support::SandboxTest;

namespace {

const char* k_id = "0b6c3a52-3a8e-4c35-9d8e-0a3d6f5e2b11";

class CliSessionCommands : public SandboxTest {
 protected:
  void SetUp() override {
    sandbox.fake("claude");
    ASSERT_EQ(call(application, "create_cli_profile", R"({"name":"Work"})"), ok("null"));
    ASSERT_EQ(call(application, "create_cli_profile", R"({"name":"Home"})"), ok("null"));
    Sandbox::write(sandbox.cli_root() / "work" / "projects" / "-srv-app" / (std::string(k_id) + ".jsonl"),
                   R"({"type":"user","cwd":"/srv/app","sessionId":")" + std::string(k_id) +
                       R"(","message":{"content":"Fix the build"}})" "\n");
  }

  app::HeadlessApplication application;
};

}  // namespace

TEST_F(CliSessionCommands, ListsByExactDisplayName) {
  const std::string listed = call(application, "list_cli_sessions", R"({"name":"Work"})");
  ASSERT_TRUE(listed.starts_with("ok:")) << listed;
  EXPECT_NE(listed.find(R"("title":"Fix the build")"), std::string::npos) << listed;
  // The look-up takes the display name only: the slug or other capitals find nothing.
  for (const char* name : {"work", "WORK", " Work"}) {
    EXPECT_EQ(call(application, "list_cli_sessions", std::string(R"({"name":")") + name + "\"}"),
              err(std::string("No such CLI account: ") + name));
  }
}

TEST_F(CliSessionCommands, CopyLooksUpSourceThenTarget) {
  struct Case {
    const char* from;
    const char* to;
    const char* error;
  };
  const Case cases[] = {
      {"Nobody", "Nowhere", "No such CLI account: Nobody"},
      {"Work", "Nowhere", "No such CLI account: Nowhere"},
  };
  for (const auto& c : cases) {
    std::string args = std::string(R"({"from":")") + c.from + R"(","to":")" + c.to + R"(","id":")" + k_id + "\"}";
    EXPECT_EQ(call(application, "copy_cli_session", args), err(c.error));
  }
  const std::string copied =
      call(application, "copy_cli_session", std::string(R"({"from":"Work","to":"Home","id":")") + k_id + "\"}");
  ASSERT_TRUE(copied.starts_with("ok:")) << copied;
  EXPECT_EQ(copied.find(k_id), std::string::npos);  // a fork under a new id
  const std::string home = call(application, "list_cli_sessions", R"({"name":"Home"})");
  EXPECT_NE(home.find(R"("title":"Fix the build")"), std::string::npos) << home;
}

TEST_F(CliSessionCommands, ACopyMakesTheTargetsFolderPrivate) {
  // An account folder an earlier version made open to everyone is tightened by the next write.
  const std::filesystem::path home = sandbox.cli_root() / "home";
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  const std::string copied =
      call(application, "copy_cli_session", std::string(R"({"from":"Work","to":"Home","id":")") + k_id + "\"}");
  ASSERT_TRUE(copied.starts_with("ok:")) << copied;
  struct stat st;
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

namespace {

class DesktopSessionCommands : public SandboxTest {
 protected:
  void SetUp() override {
    support::fake_desktop_programs(sandbox,
                                   {.claude_desktop = support::FakeSpec{}, .claude_desktop_at = system.claude_desktop()});
    ASSERT_EQ(call(application, "create_profile", R"({"name":"Work"})"), ok("null"));
    ASSERT_EQ(call(application, "create_profile", R"({"name":"Home"})"), ok("null"));
    std::filesystem::path work = sandbox.data_home() / "lumivara" / "desktop" / "work";
    Sandbox::write(work / "claude-code-sessions" / "acct" / "org" / "local_1.json",
                   std::string(R"({"sessionId":"local_1","cliSessionId":")") + k_id +
                       R"(","title":"Ship it","cwd":"/srv/app","lastActivityAt":5})");
    Sandbox::write(sandbox.home() / ".claude" / "projects" / "-srv-app" / (std::string(k_id) + ".jsonl"),
                   R"({"type":"user","message":{"content":"hi"}})" "\n");
  }

  support::SystemRoot system{sandbox};
  app::HeadlessApplication application;
};

}  // namespace

TEST_F(DesktopSessionCommands, LookUpProfilesByExactDisplayName) {
  const support::CommandCase cases[] = {
      {"list_desktop_sessions", R"({"name":"Work"})",
       ok(R"([{"id":"local_1","title":"Ship it","cwd":"/srv/app","last_activity_at":5}])")},
      {"list_desktop_sessions", R"({"name":"work"})", err("No such profile: work")},
      {"copy_desktop_session", R"({"from":"Nobody","to":"Nowhere","id":"local_1"})", err("No such profile: Nobody")},
      {"copy_desktop_session", R"({"from":"Work","to":"Nowhere","id":"local_1"})", err("No such profile: Nowhere")},
      // Both profiles exist: the copy itself decides, here that the target never signed in.
      {"copy_desktop_session", R"({"from":"Work","to":"Home","id":"local_1"})",
       err("The target profile has not signed in to Claude yet. Launch it and sign in first.")},
  };
  expect_replies(application, cases);
}

TEST_F(DesktopSessionCommands, TheLookUpReadsNoPlanUsageButStillHealsTheProfiles) {
  const std::filesystem::path data = sandbox.data_home() / "lumivara" / "desktop";
  const std::filesystem::path history = data / "work" / "plan-usage-history.json";
  Sandbox::write(history, R"({"samples":[{"t":1000,"u":{"fh":5}}]})");
  const std::filesystem::path entry = sandbox.data_home() / "applications" / "lumivara-work.desktop";
  ASSERT_TRUE(std::filesystem::exists(entry));
  std::filesystem::remove(entry);

  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, history.c_str(), IN_OPEN), 0);
  const std::string listed = call(application, "list_desktop_sessions", R"({"name":"Work"})");
  EXPECT_TRUE(listed.starts_with("ok:")) << listed;
  char events[4096];
  EXPECT_LE(::read(watch, events, sizeof events), 0) << "the plan-usage history was opened";
  ::close(watch);
  EXPECT_TRUE(std::filesystem::exists(entry));  // the listing's own rewrite of a drifted file
}
