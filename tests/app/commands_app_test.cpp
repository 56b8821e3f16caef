#include <gtest/gtest.h>

#include "app/headless_application.h"
#include "dispatch_call.h"
#include "sandbox.h"

using namespace support::commands;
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
  // Files whose default handler may run them; the page only ever reveals folders.
  std::string script = sandbox.fake_at(sandbox.home() / "run.sh").string();
  std::string entry = (sandbox.home() / "evil.desktop").string();
  sandbox.write(entry, "[Desktop Entry]\nType=Application\nExec=touch pwned\n");
  std::string link_to_script = (sandbox.home() / "link").string();
  std::filesystem::create_symlink(script, link_to_script);
  std::string link_to_folder = (sandbox.home() / "folder-link").string();
  std::filesystem::create_symlink(sandbox.home(), link_to_folder);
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
      {"reveal_path", R"({"path":")" + script + R"("})", false},
      {"reveal_path", R"({"path":")" + entry + R"("})", false},
      {"reveal_path", R"({"path":")" + link_to_script + R"("})", false},
      {"reveal_path", R"({"path":")" + link_to_folder + R"("})", true},
  };
  size_t expected_calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(call(application, c.command, c.args), ok("null"));
    if (c.opened) ++expected_calls;
    // The opener is started without waiting; give it a moment to log.
    auto calls = sandbox.wait_for_calls("xdg-open", expected_calls);
    ASSERT_EQ(calls.size(), expected_calls);
  }
  auto calls = sandbox.calls("xdg-open");
  EXPECT_EQ(calls[0].args(), std::vector<std::string>{"https://example.org/a?b=c"});
  EXPECT_EQ(calls[3].args(), std::vector<std::string>{existing});
  EXPECT_EQ(calls.back().args(), std::vector<std::string>{link_to_folder});
}

TEST_F(SandboxTest, OpenerWithoutXdgOpenStillAnswersNull) {
  app::HeadlessApplication application;
  EXPECT_EQ(call(application, "open_url", R"({"url":"https://example.org"})"), ok("null"));
  EXPECT_TRUE(call(application, "open_url", "{}").starts_with("err:"));
}
