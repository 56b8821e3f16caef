// What the real claude tool does with the provider settings Lumivara writes: which server it
// reaches, with which key and model, and what survives of its own settings.
#include <gtest/gtest.h>

#include "claude_tool.h"

using namespace interop;
using support::ModelServer;
namespace cli = engine::cli;

namespace {

class ProviderInterop : public ToolTest {
 protected:
  // The one Messages request that carried `prompt` to `server`.
  static ModelServer::Request only_request(const ModelServer& server, const std::string& prompt) {
    auto asked = server.asked(prompt);
    EXPECT_EQ(asked.size(), 1u) << prompt;
    return asked.empty() ? ModelServer::Request{} : asked.front();
  }
};

}  // namespace

TEST_F(ProviderInterop, SetChangeAndClearReachTheRightServer) {
  ModelServer alpha("alpha"), beta("beta");
  ASSERT_TRUE(cli::create("Work"));
  struct Step {
    const char* label;
    const ModelServer* server;  // none: back to the account's own sign-in
    const char* key;
    const char* model;
    std::string shown;  // what the tool answers
  };
  const Step steps[] = {
      {"set", &alpha, "sk-invented-alpha", "model-a", "alpha heard model-a: step set"},
      {"change", &beta, "sk-invented-beta", "model-b", "beta heard model-b: step change"},
      {"clear", nullptr, nullptr, nullptr, "Not logged in · Please run /login"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    if (step.server) {
      ASSERT_TRUE(provide("Work", *step.server, step.key, step.model));
    } else {
      ASSERT_TRUE(cli::set_provider_config("Work", cli::ProviderConfig{}));
    }
    std::string prompt = std::string("step ") + step.label;
    Printed printed = print("work", prompt);
    EXPECT_EQ(printed.text(), step.shown) << printed.out << printed.err;
    for (const ModelServer* server : {&alpha, &beta}) {
      auto asked = server->asked(prompt);
      if (server != step.server) {
        EXPECT_TRUE(asked.empty());
        continue;
      }
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].model(), step.model);
      EXPECT_EQ(asked[0].header("authorization"), std::string("Bearer ") + step.key);
      EXPECT_EQ(asked[0].header("x-api-key"), std::nullopt);
    }
  }
}

// A key that an earlier provider was given by hand, or by an earlier version, as
// ANTHROPIC_API_KEY: the tool sends every key it finds.
TEST_F(ProviderInterop, AKeySavedForANewProviderIsTheOnlyOneSent) {
  ModelServer alpha("alpha"), beta("beta");
  ASSERT_TRUE(cli::create("Work"));
  Sandbox::write(account_dir("work") / "settings.json",
                 R"({"env":{"ANTHROPIC_BASE_URL":")" + alpha.base() + R"(","ANTHROPIC_API_KEY":"sk-invented-old"}})");
  ASSERT_TRUE(provide("Work", beta, "sk-invented-new", "model-b"));
  EXPECT_EQ(cli::get_provider_config("Work")->api_key, "sk-invented-new");

  EXPECT_EQ(print("work", "which key").text(), "beta heard model-b: which key");
  auto request = only_request(beta, "which key");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-invented-new");
  EXPECT_EQ(request.header("x-api-key"), std::nullopt);
  EXPECT_TRUE(alpha.requests().empty());
}

// The tool ranks env.ANTHROPIC_MODEL above the top-level model: reading the account, as the
// listing, the provider dialog and the model list do, must not change which one it sends.
TEST_F(ProviderInterop, ReadingAnAccountKeepsTheModelTheToolSends) {
  ModelServer alpha("alpha");
  ASSERT_TRUE(cli::create("Work"));
  const std::string settings = R"({"env":{"ANTHROPIC_BASE_URL":")" + alpha.base() +
                               R"(","ANTHROPIC_AUTH_TOKEN":"sk-invented","ANTHROPIC_MODEL":"model-env"},)"
                               R"("model":"model-top"})";
  Sandbox::write(account_dir("work") / "settings.json", settings);
  EXPECT_EQ(print("work", "before").text(), "alpha heard model-env: before");

  (void)cli::list();
  EXPECT_EQ(cli::get_provider_config("Work")->model, "model-env");
  EXPECT_EQ(cli::list_provider_models("Work"), (std::vector<cli::ProviderModel>{{"model-env", std::nullopt}}));
  EXPECT_EQ(Sandbox::read(account_dir("work") / "settings.json"), settings);
  EXPECT_EQ(print("work", "after").text(), "alpha heard model-env: after");

  // Saving what the dialog shows keeps that model, in the one place left.
  ASSERT_TRUE(cli::set_provider_config("Work", *cli::get_provider_config("Work")));
  EXPECT_EQ(print("work", "saved").text(), "alpha heard model-env: saved");
}

// What the tool writes into the account's settings.json (a plugin turned off) and its
// .claude.json (an MCP server) stays through Lumivara's provider save, listing and onboarding mark.
TEST_F(ProviderInterop, TheToolsOwnSettingsSurviveLumivarasWrites) {
  ModelServer alpha("alpha"), beta("beta");
  account_with("Work", alpha, "sk-invented-a", "model-a");
  ASSERT_TRUE(run_tool("work", {"plugin", "disable", "cc-plugin-verbs@builtin", "--scope", "user"}).success);
  ASSERT_TRUE(run_tool("work", {"mcp", "add", "-s", "user", "echo-srv", "--", "/bin/true"}).success);

  ASSERT_TRUE(provide("Work", beta, "sk-invented-b", "model-b"));
  (void)cli::list();
  cli::mark_onboarded_at(account_dir("work"));

  std::string plugins = run_tool("work", {"plugin", "list"}).out;
  size_t verbs = plugins.find("cc-plugin-verbs@builtin");
  ASSERT_NE(verbs, std::string::npos) << plugins;
  EXPECT_NE(plugins.substr(verbs, 80).find("disabled"), std::string::npos) << plugins;
  Printed server = run_tool("work", {"mcp", "get", "echo-srv"});
  EXPECT_NE((server.out + server.err).find("/bin/true"), std::string::npos) << server.out << server.err;
  EXPECT_EQ(print("work", "still here").text(), "beta heard model-b: still here");
}
