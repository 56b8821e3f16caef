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

TEST_P(ProviderInterop, SetChangeAndClearReachTheRightServer) {
  ModelServer alpha("alpha"), beta("beta");
  ASSERT_TRUE(cli::create("Work"));
  struct Step {
    const char* label;
    const ModelServer* server;  // none: back to the account's own sign-in
    const char* key;
    const char* model;
    std::string shown;  // what the tool answers
  };
  // The versions before 2.1 call the missing sign-in an invalid key.
  const std::string signed_out = version().before({"2.1.0"}) ? "Invalid API key \u00b7 Please run /login"
                                                              : "Not logged in \u00b7 Please run /login";
  const Step steps[] = {
      {"set", &alpha, "sk-invented-alpha", "model-a", "alpha heard model-a: step set"},
      {"change", &beta, "sk-invented-beta", "model-b", "beta heard model-b: step change"},
      {"clear", nullptr, nullptr, nullptr, signed_out},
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
TEST_P(ProviderInterop, AKeySavedForANewProviderIsTheOnlyOneSent) {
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
TEST_P(ProviderInterop, ReadingAnAccountKeepsTheModelTheToolSends) {
  ModelServer alpha("alpha");
  ASSERT_TRUE(cli::create("Work"));
  const std::string settings = R"({"env":{"ANTHROPIC_BASE_URL":")" + alpha.base() +
                               R"(","ANTHROPIC_AUTH_TOKEN":"sk-invented","ANTHROPIC_MODEL":"model-env"},)"
                               R"("model":"model-top"})";
  Sandbox::write(account_dir("work") / "settings.json", settings);
  EXPECT_EQ(print("work", "before").text(), "alpha heard model-env: before");
  // The file as the tool left it: the first start of some versions takes the top-level model away.
  const std::string started = Sandbox::read(account_dir("work") / "settings.json");

  (void)cli::list();
  EXPECT_EQ(cli::get_provider_config("Work")->model, "model-env");
  EXPECT_EQ(cli::list_provider_models("Work"), (std::vector<cli::ProviderModel>{{"model-env", std::nullopt}}));
  EXPECT_EQ(Sandbox::read(account_dir("work") / "settings.json"), started);
  EXPECT_EQ(print("work", "after").text(), "alpha heard model-env: after");

  // Saving what the dialog shows keeps that model, in the one place left.
  ASSERT_TRUE(cli::set_provider_config("Work", *cli::get_provider_config("Work")));
  EXPECT_EQ(print("work", "saved").text(), "alpha heard model-env: saved");
}

// What the tool writes into the account's settings.json (a plugin turned off) and its
// .claude.json (an MCP server) stays through Lumivara's provider save, listing and onboarding mark.
// The versions before 2.1 have no built-in plugins to turn off: there the MCP server alone is the
// tool's own.
TEST_P(ProviderInterop, TheToolsOwnSettingsSurviveLumivarasWrites) {
  ModelServer alpha("alpha"), beta("beta");
  account_with("Work", alpha, "sk-invented-a", "model-a");
  const bool plugins = !version().before({"2.1.0"});
  if (plugins) {
    ASSERT_TRUE(run_tool("work", {"plugin", "disable", "cc-plugin-verbs@builtin", "--scope", "user"}).success);
  }
  ASSERT_TRUE(run_tool("work", {"mcp", "add", "-s", "user", "echo-srv", "--", "/bin/true"}).success);

  ASSERT_TRUE(provide("Work", beta, "sk-invented-b", "model-b"));
  (void)cli::list();
  cli::mark_onboarded_at(account_dir("work"));

  if (plugins) {
    std::string listed = run_tool("work", {"plugin", "list"}).out;
    size_t verbs = listed.find("cc-plugin-verbs@builtin");
    ASSERT_NE(verbs, std::string::npos) << listed;
    EXPECT_NE(listed.substr(verbs, 80).find("disabled"), std::string::npos) << listed;
  }
  Printed server = run_tool("work", {"mcp", "get", "echo-srv"});
  EXPECT_NE((server.out + server.err).find("/bin/true"), std::string::npos) << server.out << server.err;
  EXPECT_EQ(print("work", "still here").text(), "beta heard model-b: still here");
}

// A user's shell or desktop session exports a key, a sign-in, a server and a model of the user's
// own, as the tool's documentation suggests: an account's tool takes none of them, only what the
// account's own files say, also where they say nothing (no model, no sign-in).
TEST_P(ProviderInterop, TheUsersOwnEnvironmentStaysOut) {
  ModelServer alpha("alpha"), users("users");
  account_with("Work", alpha, "sk-invented-work", "model-a");
  account_with("Bare", alpha, "sk-invented-bare", std::nullopt);
  ASSERT_TRUE(cli::create("Service"));  // the service's own sign-in, not made yet
  export_users_own(users);

  EXPECT_EQ(print("work", "whose key").text(), "alpha heard model-a: whose key");
  ModelServer::Request mine = only_request(alpha, "whose key");
  EXPECT_EQ(mine.header("authorization"), "Bearer sk-invented-work");
  EXPECT_EQ(mine.header("x-api-key"), std::nullopt);

  Printed bare = print("bare", "whose model");
  ModelServer::Request defaulted = only_request(alpha, "whose model");
  EXPECT_NE(defaulted.model(), k_users_model) << bare.out;
  EXPECT_EQ(defaulted.header("authorization"), "Bearer sk-invented-bare");
  EXPECT_EQ(defaulted.header("x-api-key"), std::nullopt);

  Printed service = print("service", "whose sign-in");
  EXPECT_EQ(service.text().find("heard"), std::string::npos) << service.out << service.err;
  EXPECT_TRUE(alpha.asked("whose sign-in").empty());
  EXPECT_TRUE(users.requests().empty()) << users.requests().size() << " requests reached the user's own server";
}

// Keys an account kept from before its provider changed: written by hand or by another tool into
// the settings' environment, a key script, and the key an older version's own sign-in kept in
// .claude.json. The tool sends every one it finds to whatever server the account names, so a save
// for a new provider leaves none of them, whether it gives a new key or the key field was cleared.
TEST_P(ProviderInterop, NoKeyGivenForAnotherProviderStaysBehind) {
  ModelServer alpha("alpha"), beta("beta");
  ASSERT_TRUE(cli::create("Work"));
  const std::vector<std::string> old_keys = {"sk-invented-old-env", "sk-ant-oat01-invented-old", "sk-invented-old-script",
                                             "sk-invented-old-stored"};
  struct Step {
    const char* label;
    std::optional<std::string> key;
  };
  const Step steps[] = {{"key cleared", std::nullopt}, {"new key", "sk-invented-new"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    Sandbox::write(account_dir("work") / "settings.json",
                   R"({"apiKeyHelper":"echo sk-invented-old-script","env":{"ANTHROPIC_BASE_URL":")" + alpha.base() +
                       R"(","ANTHROPIC_API_KEY":"sk-invented-old-env",)"
                       R"("CLAUDE_CODE_OAUTH_TOKEN":"sk-ant-oat01-invented-old"}})");
    Sandbox::write(account_dir("work") / ".claude.json",
                   R"({"hasCompletedOnboarding":true,"primaryApiKey":"sk-invented-old-stored"})");
    ASSERT_TRUE(provide("Work", beta, step.key.value_or(""), "model-b"));
    // The dialog shows what is left: the new key, or none.
    EXPECT_EQ(cli::get_provider_config("Work")->api_key, step.key);

    const std::string prompt = std::string("after ") + step.label;
    Printed printed = print("work", prompt);
    for (const auto& request : beta.requests()) {
      std::string headers = request.headers.dump();
      for (const auto& old : old_keys) EXPECT_EQ(headers.find(old), std::string::npos) << old << " in " << headers;
    }
    EXPECT_TRUE(alpha.requests().empty());
    if (!step.key) continue;
    EXPECT_EQ(printed.text(), "beta heard model-b: " + prompt) << printed.out << printed.err;
    ModelServer::Request request = only_request(beta, prompt);
    EXPECT_EQ(request.header("authorization"), "Bearer " + *step.key);
    EXPECT_EQ(request.header("x-api-key"), std::nullopt);
  }
}

LUMIVARA_IN_EVERY_TOOL_VERSION(ProviderInterop);
