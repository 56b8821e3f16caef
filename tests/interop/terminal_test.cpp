// The real claude tool started the way Lumivara starts it: through the account's launcher, in a
// terminal (a tmux session of the test's own), or read by a caller in print mode.
#include <gtest/gtest.h>

#include "claude_tool.h"
#include "engine/code_sessions/code_sessions.h"

using namespace interop;
using support::ModelServer;
namespace cli = engine::cli;

namespace {

// What the tool shows at the first start of an account that was never onboarded.
const std::string k_theme_choice = "Choose the text style";
const std::string k_model_refused = "There's an issue with the selected model";
// The mode line under the prompt, shown once the tool takes input.
const std::string k_ready = "(shift+tab to cycle)";

class TerminalInterop : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (IsSkipped()) return;
    terminal.emplace(sandbox);
  }

  // The project folder as one the user told the tool to trust at an earlier start: that question
  // is the tool's own, asked once per folder.
  void trust_the_folder(const std::string& slug) const {
    Sandbox::write(account_dir(slug) / ".claude.json",
                   R"({"projects":{")" + project().string() + R"(":{"hasTrustDialogAccepted":true}}})");
  }
  // Types a prompt once the tool takes input (its mode line shows), sends it, and waits for one
  // of the answers; none when the tool never takes input.
  std::optional<std::string> ask(const std::string& prompt, const std::vector<std::string>& answers) const {
    if (auto ready = eventually([&] { return terminal->visible().find(k_ready) != std::string::npos; },
                                "the tool to take input");
        !ready) {
      ADD_FAILURE() << ready.message() << ":\n" << terminal->screen();
      return std::nullopt;
    }
    terminal->type(prompt);
    terminal->press("Enter");
    return terminal->wait_for_any(answers);
  }

  std::optional<Terminal> terminal;
};

}  // namespace

// The launcher's title and account line are for the terminal: the tool's own output stays its
// own, and a caller reading it as JSON reads JSON.
TEST_F(TerminalInterop, TheLauncherLeavesTheToolsOutputAlone) {
  ModelServer alpha("alpha");
  account_with("Work", alpha, "sk-invented", "model-a");
  Printed printed = print("work", "as json");
  ASSERT_TRUE(printed.result.is_object()) << "standard output is no JSON: " << printed.out;
  EXPECT_EQ(printed.result["type"], "result");
  EXPECT_EQ(printed.text(), "alpha heard model-a: as json");
  EXPECT_NE(printed.err.find("Lumivara account: Work\n"), std::string::npos) << printed.err;

  // In a terminal both still show.
  ASSERT_TRUE(cli::imp_linux::open_in_terminal({launcher("work"), "--version"}, project()));
  ASSERT_TRUE(eventually([&] { return terminal->ended(); }, "the launcher's end in the terminal")) << terminal->screen();
  std::string screen = terminal->screen();
  EXPECT_NE(screen.find("Lumivara account: Work"), std::string::npos) << screen;
  EXPECT_NE(screen.find("(Claude Code)"), std::string::npos) << screen;
  EXPECT_EQ(terminal->title(), "Lumivara \u2014 Work");
}

// An account signed in through a provider key starts as one signed in to the service does: past
// the first-run screens, ready for a prompt. The model picked for the launch from the saved ones
// is the one used.
TEST_F(TerminalInterop, AProviderAccountStartsPastTheFirstRunScreensWithTheLaunchModel) {
  ModelServer alpha("alpha");
  account_with("Work", alpha, "sk-invented", "model-a");
  ASSERT_TRUE(cli::add_provider_model("Work", "model-saved", std::string("Saved")));
  auto saved = cli::list_provider_models("Work");
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->size(), 2u);
  trust_the_folder("work");
  ASSERT_TRUE(cli::launch("Work", {.folder = project().string(), .model = (*saved)[0].id}));

  EXPECT_EQ(terminal->wait_for_any({k_theme_choice, k_ready}), k_ready) << terminal->screen();
  EXPECT_EQ(ask("first prompt", {"alpha heard model-saved: first prompt", "alpha heard model-a: first prompt"}),
            "alpha heard model-saved: first prompt");
}

// A change of provider reaches a session that is already running: the tool follows its settings
// file to the new server with the new key, and keeps the model the session started with. Whether
// it has reread the file is seen only in which server answers, so the prompt goes again until the
// new one does.
TEST_F(TerminalInterop, ARunningSessionFollowsAProviderChange) {
  ModelServer alpha("alpha"), beta("beta");
  account_with("Work", alpha, "sk-invented-a", "model-a");
  trust_the_folder("work");
  ASSERT_TRUE(cli::launch("Work", {.folder = project().string()}));
  EXPECT_EQ(ask("before", {"alpha heard model-a: before"}), "alpha heard model-a: before");

  ASSERT_TRUE(provide("Work", beta, "sk-invented-b", "model-b"));
  int round = 0;
  ASSERT_TRUE(eventually(
      [&] {
        std::string prompt = "after " + std::to_string(++round);
        auto answer = ask(prompt, {"alpha heard model-a: " + prompt, "beta heard model-a: " + prompt,
                                   "beta heard model-b: " + prompt});
        return answer && answer->starts_with("beta");
      },
      "an answer from the second provider"))
      << terminal->screen();
  auto asked = beta.asked("after ");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("authorization"), "Bearer sk-invented-b");
  EXPECT_EQ(asked[0].model(), "model-a");
}

// A session copied from an account whose provider has other models goes on in the target with
// the target's model, through Lumivara's resume: the tool would take the transcript's.
TEST_F(TerminalInterop, AForkResumedInAnotherAccountUsesThatAccountsModel) {
  ModelServer alpha("alpha"), beta("beta", {"model-b"});
  account_with("A", alpha, "sk-invented-a", "model-a");
  account_with("B", beta, "sk-invented-b", "model-b");
  std::string original = print("a", "first words").session();
  ASSERT_FALSE(original.empty());
  auto fork = engine::code_sessions::copy(account_dir("a"), account_dir("b"), original);
  ASSERT_TRUE(fork.has_value()) << fork.error();

  trust_the_folder("b");
  ASSERT_TRUE(cli::resume("B", fork->cwd, fork->id));
  ASSERT_TRUE(terminal->wait_for("alpha heard model-a: first words"));
  EXPECT_EQ(ask("hello again", {"beta heard model-b: hello again", k_model_refused}),
            "beta heard model-b: hello again");
}
