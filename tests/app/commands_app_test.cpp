#include <gtest/gtest.h>

#include "app/headless_application.h"
#include "dispatch_call.h"
#include "sandbox.h"

using support::call_command;
using support::FakeSpec;
using support::SandboxTest;

TEST_F(SandboxTest, OpenerPassesOnlySafeTargetsAndAlwaysAnswersNull) {
  sandbox.fake("xdg-open");
  app::HeadlessApplication application;
  struct Case {
    const char* command;
    std::string args;
    bool opened;
  };
  std::string existing = sandbox.home().string();
  const Case cases[] = {
      {"open_url", R"({"url":"https://example.org/a?b=c"})", true},
      {"open_url", R"({"url":"MAILTO:me@example.org"})", true},
      {"open_url", R"({"url":"tel:+123"})", true},
      {"open_url", R"({"url":"file:///etc/passwd"})", false},
      {"open_url", R"j({"url":"javascript:alert(1)"})j", false},
      {"open_url", R"({"url":"--help"})", false},
      {"open_url", R"({"url":"/home"})", false},
      {"reveal_path", R"({"path":")" + existing + R"("})", true},
      {"reveal_path", R"({"path":"relative/dir"})", false},
      {"reveal_path", R"({"path":"/no/such/place"})", false},
      {"reveal_path", R"({"path":"-x"})", false},
  };
  size_t expected_calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    app::Reply reply = call_command(application, c.command, c.args);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.body, "null");
    if (c.opened) ++expected_calls;
    // The opener is started without waiting; give it a moment to log.
    auto calls = sandbox.wait_for_calls("xdg-open", expected_calls);
    ASSERT_EQ(calls.size(), expected_calls);
  }
  auto calls = sandbox.calls("xdg-open");
  EXPECT_EQ(calls[0].args(), std::vector<std::string>{"https://example.org/a?b=c"});
  EXPECT_EQ(calls.back().args(), std::vector<std::string>{existing});
}

TEST_F(SandboxTest, OpenerWithoutXdgOpenStillAnswersNull) {
  app::HeadlessApplication application;
  app::Reply reply = call_command(application, "open_url", R"({"url":"https://example.org"})");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.body, "null");
  EXPECT_FALSE(call_command(application, "open_url", "{}").ok);
}
