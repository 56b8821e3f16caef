#include <gtest/gtest.h>

#include "app/headless_application.h"
#include "dispatch_call.h"
#include "sandbox.h"

using namespace support::commands;
using support::SandboxTest;

TEST_F(SandboxTest, BrowserCommandsReadTheirKeysAndAnswerRecords) {
  app::HeadlessApplication application;
  EXPECT_EQ(call(application, "get_browser_prefs"),
            ok(R"({"browser_id":null,"custom_path":null,"reuse_profile":true})"));
  EXPECT_EQ(call(application, "set_browser_prefs", R"({"browserId":"firefox","customPath":null,"reuseProfile":false})"),
            ok("null"));
  EXPECT_EQ(call(application, "set_account_browser_profile", R"({"slug":"work","profileDir":"Profile 2"})"),
            ok("null"));
  EXPECT_EQ(call(application, "get_browser_prefs"),
            ok(R"({"browser_id":"firefox","custom_path":null,"reuse_profile":false})"));
  EXPECT_EQ(call(application, "get_account_browser_profile", R"({"slug":"work"})"), ok(R"("Profile 2")"));
  EXPECT_EQ(call(application, "set_account_browser_profile", R"({"slug":"work"})"), ok("null"));
  EXPECT_EQ(call(application, "get_account_browser_profile", R"({"slug":"work"})"), ok("null"));
  EXPECT_EQ(call(application, "list_browsers"), ok("[]"));
  EXPECT_EQ(call(application, "list_browser_profiles"), ok("[]"));
  EXPECT_EQ(call(application, "pick_browser_exe"), err("Choosing a custom browser is Windows-only for now."));
  EXPECT_EQ(call(application, "set_browser_prefs", "{}"),
            err("invalid args `reuseProfile` for command `set_browser_prefs`: command set_browser_prefs missing "
                "required key reuseProfile"));
}
