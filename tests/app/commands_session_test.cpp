#include <gtest/gtest.h>

#include "app/application.h"
#include "dispatch_call.h"
#include "sandbox.h"

using support::call_command;
using support::Sandbox;
using support::SandboxTest;

namespace {

const char* kId = "0b6c3a52-3a8e-4c35-9d8e-0a3d6f5e2b11";

class CliSessionCommands : public SandboxTest {
 protected:
  void SetUp() override {
    sandbox.fake("claude");
    ASSERT_TRUE(call_command(application, "create_cli_profile", R"({"name":"Work"})").ok);
    ASSERT_TRUE(call_command(application, "create_cli_profile", R"({"name":"Home"})").ok);
    Sandbox::write(sandbox.cli_root() / "work" / "projects" / "-srv-app" / (std::string(kId) + ".jsonl"),
                   R"({"type":"user","cwd":"/srv/app","sessionId":")" + std::string(kId) +
                       R"(","message":{"content":"Fix the build"}})" "\n");
  }

  app::HeadlessApplication application;
};

}  // namespace

TEST_F(CliSessionCommands, ListsByExactDisplayName) {
  app::Reply listed = call_command(application, "list_cli_sessions", R"({"name":"Work"})");
  ASSERT_TRUE(listed.ok) << listed.body;
  EXPECT_NE(listed.body.find(R"("title":"Fix the build")"), std::string::npos) << listed.body;
  // The look-up takes the display name only: the slug or other capitals find nothing.
  for (const char* name : {"work", "WORK", " Work"}) {
    app::Reply missing = call_command(application, "list_cli_sessions", std::string(R"({"name":")") + name + "\"}");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.body, std::string("\"No such CLI account: ") + name + "\"");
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
    std::string args = std::string(R"({"from":")") + c.from + R"(","to":")" + c.to + R"(","id":")" + kId + "\"}";
    app::Reply reply = call_command(application, "copy_cli_session", args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, std::string("\"") + c.error + "\"");
  }
  app::Reply copied =
      call_command(application, "copy_cli_session", std::string(R"({"from":"Work","to":"Home","id":")") + kId + "\"}");
  ASSERT_TRUE(copied.ok) << copied.body;
  EXPECT_EQ(copied.body.find(kId), std::string::npos);  // a fork under a new id
  app::Reply home = call_command(application, "list_cli_sessions", R"({"name":"Home"})");
  EXPECT_NE(home.body.find(R"("title":"Fix the build")"), std::string::npos) << home.body;
}
