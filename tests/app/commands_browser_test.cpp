#include <gtest/gtest.h>

#include "app/headless_application.h"
#include "dispatch_call.h"
#include "sandbox.h"

using support::call_command;
using support::SandboxTest;

TEST_F(SandboxTest, BrowserCommandsReadTheirKeysAndAnswerRecords) {
  app::HeadlessApplication application;
  EXPECT_EQ(call_command(application, "get_browser_prefs").body,
            R"({"browser_id":null,"custom_path":null,"reuse_profile":true})");
  EXPECT_TRUE(call_command(application, "set_browser_prefs",
                           R"({"browserId":"firefox","customPath":null,"reuseProfile":false})").ok);
  EXPECT_TRUE(call_command(application, "set_account_browser_profile", R"({"slug":"work","profileDir":"Profile 2"})").ok);
  EXPECT_EQ(call_command(application, "get_browser_prefs").body,
            R"({"browser_id":"firefox","custom_path":null,"reuse_profile":false})");
  EXPECT_EQ(call_command(application, "get_account_browser_profile", R"({"slug":"work"})").body, R"("Profile 2")");
  EXPECT_TRUE(call_command(application, "set_account_browser_profile", R"({"slug":"work"})").ok);
  EXPECT_EQ(call_command(application, "get_account_browser_profile", R"({"slug":"work"})").body, "null");
  EXPECT_EQ(call_command(application, "list_browsers").body, "[]");
  EXPECT_EQ(call_command(application, "list_browser_profiles").body, "[]");
  app::Reply pick = call_command(application, "pick_browser_exe");
  EXPECT_FALSE(pick.ok);
  EXPECT_EQ(pick.body, R"("Choosing a custom browser is Windows-only for now.")");
  EXPECT_EQ(call_command(application, "set_browser_prefs", "{}").body,
            R"("invalid args `reuseProfile` for command `set_browser_prefs`: command set_browser_prefs missing )"
            R"(required key reuseProfile")");
}
