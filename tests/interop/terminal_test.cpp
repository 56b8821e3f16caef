// The real claude tool started the way Lumivara starts it: through the account's launcher, in a
// terminal (a tmux session of the test's own), or read by a caller in print mode.
#include <gtest/gtest.h>

#include <algorithm>

#include "claude_tool.h"
#include "engine/code_sessions/code_sessions.h"

using namespace interop;
using support::ModelServer;
namespace cli = engine::cli;

namespace {

// What the tool shows at the first start of an account that was never onboarded: the choice of its
// text style, or in 2.0 first its check of the service's own servers.
const std::vector<std::string> k_first_run = {"Choose the text style", "Unable to connect to Anthropic services"};
// What the tool shows when the provider refuses the model: the newest version in words of its own,
// the older ones in the provider's.
const std::vector<std::string> k_model_refused = {"There's an issue with the selected model", "not_found_error"};

// `expected` or any of `others`.
std::vector<std::string> one_of(const std::string& expected, const std::vector<std::string>& others) {
  std::vector<std::string> texts{expected};
  texts.insert(texts.end(), others.begin(), others.end());
  return texts;
}

class TerminalInterop : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (IsSkipped()) return;
    terminal.emplace(sandbox);
  }

  // The line under the prompt once the tool takes input: its mode line from 2.1 on, before that
  // the hint for its shortcuts.
  std::string ready() const { return version().before({"2.1.0"}) ? "? for shortcuts" : "(shift+tab to cycle)"; }
  // Whether the tool starts ready for a prompt, past any first-run screen.
  bool starts_ready() const {
    auto shown = terminal->wait_for_any(one_of(ready(), k_first_run));
    EXPECT_EQ(shown, ready()) << terminal->screen();
    return shown == ready();
  }

  // The project folder as one the user told the tool to trust at an earlier start: that question
  // is the tool's own, asked once per folder. With the list of its allowed tools, which 1.0 reads
  // from every project it knows.
  void trust_the_folder(const std::string& slug) const {
    Sandbox::write(account_dir(slug) / ".claude.json", R"({"projects":{")" + project().string() +
                                                           R"(":{"allowedTools":[],"hasTrustDialogAccepted":true}}})");
  }
  // Types a prompt once the tool takes input (its mode line shows), sends it, and waits for one
  // of the answers; none when the tool never takes input.
  std::optional<std::string> ask(const std::string& prompt, const std::vector<std::string>& answers) const {
    if (auto ready = eventually([&] { return terminal->visible().find(this->ready()) != std::string::npos; },
                                "the tool to take input");
        !ready) {
      ADD_FAILURE() << ready.message() << ":\n" << terminal->screen();
      return std::nullopt;
    }
    terminal->type(prompt);
    terminal->settle();
    terminal->press("Enter");
    return terminal->wait_for_any(answers);
  }

  std::optional<Terminal> terminal;
};

}  // namespace

// The launcher's title and account line are for the terminal: the tool's own output stays its
// own, and a caller reading it as JSON reads JSON.
TEST_P(TerminalInterop, TheLauncherLeavesTheToolsOutputAlone) {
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
TEST_P(TerminalInterop, AProviderAccountStartsPastTheFirstRunScreensWithTheLaunchModel) {
  ModelServer alpha("alpha");
  account_with("Work", alpha, "sk-invented", "model-a");
  ASSERT_TRUE(cli::add_provider_model("Work", "model-saved", std::string("Saved")));
  auto saved = cli::list_provider_models("Work");
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->size(), 2u);
  trust_the_folder("work");
  ASSERT_TRUE(cli::launch("Work", {.folder = project().string(), .model = (*saved)[0].id}));

  EXPECT_TRUE(starts_ready());
  EXPECT_EQ(ask("first prompt", {"alpha heard model-saved: first prompt", "alpha heard model-a: first prompt"}),
            "alpha heard model-saved: first prompt");
}

// A change of provider reaches a session that is already running: the tool follows its settings
// file to the new server with the new key, and keeps the model the session started with. Whether
// it has reread the file is seen only in which server answers, so the prompt goes again until the
// new one does.
TEST_P(TerminalInterop, ARunningSessionFollowsAProviderChange) {
  if (version().before({"2.0.0"}))
    GTEST_SKIP() << "1.0 takes its settings' environment once, at its start: a running session keeps the provider "
                    "it started with";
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
  // The prompt's own request, in the session's model; 2.0 asks its small model about the prompt
  // besides.
  auto asked = beta.asked("after ");
  ASSERT_FALSE(asked.empty());
  for (const auto& request : asked) EXPECT_EQ(request.header("authorization"), "Bearer sk-invented-b");
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [](const auto& request) { return request.model() == "model-a"; }),
            1);
}

// A session copied from an account whose provider has other models goes on in the target with
// the target's model, through Lumivara's resume: the tool would take the transcript's.
TEST_P(TerminalInterop, AForkResumedInAnotherAccountUsesThatAccountsModel) {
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
  EXPECT_EQ(ask("hello again", one_of("beta heard model-b: hello again", k_model_refused)),
            "beta heard model-b: hello again");
}

// The model saved for a provider account is the one its tool uses from its first start on: the
// first start of some versions deletes the top-level model setting. Started from a desktop session
// that exports the user's own key, sign-in, server and model, which a first start would otherwise
// ask about or use.
TEST_P(TerminalInterop, AProviderAccountKeepsItsModelFromItsFirstStart) {
  ModelServer alpha("alpha", {"model-a"}), users("users");
  account_with("Work", alpha, "sk-invented", "model-a");
  export_users_own(users);
  trust_the_folder("work");
  ASSERT_TRUE(cli::launch("Work", {.folder = project().string()}));

  ASSERT_TRUE(starts_ready());
  for (const std::string prompt : {"first prompt", "second prompt"}) {
    SCOPED_TRACE(prompt);
    EXPECT_EQ(ask(prompt, one_of("alpha heard model-a: " + prompt, k_model_refused)), "alpha heard model-a: " + prompt);
    // The prompt's own request, and any the tool makes of it besides (a title for the session).
    auto asked = alpha.asked(prompt);
    ASSERT_FALSE(asked.empty());
    for (const auto& request : asked) {
      EXPECT_EQ(request.header("authorization"), "Bearer sk-invented");
      EXPECT_EQ(request.header("x-api-key"), std::nullopt);
    }
  }
  EXPECT_EQ(cli::get_provider_config("Work")->model, "model-a");
  EXPECT_EQ(cli::list_provider_models("Work"), (std::vector<cli::ProviderModel>{{"model-a", std::nullopt}}));
  EXPECT_TRUE(users.requests().empty());
}

// A purge while the account's tool runs would leave the tool answering with the purged key and,
// at its next write, making the folder again with what was said since, for the next account of
// that name to adopt: it waits for the session's end.
TEST_P(TerminalInterop, APurgeWaitsForTheSessionsEnd) {
  ModelServer alpha("alpha");
  account_with("Work", alpha, "sk-invented", "model-a");
  trust_the_folder("work");
  ASSERT_TRUE(cli::launch("Work", {.folder = project().string()}));
  EXPECT_EQ(ask("before", {"alpha heard model-a: before"}), "alpha heard model-a: before");

  auto refused = cli::delete_account("Work", cli::Purge::Erase);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Work has a Claude Code session running. End that session first, then delete the account.");
  EXPECT_EQ(ask("still here", {"alpha heard model-a: still here"}), "alpha heard model-a: still here");
  EXPECT_EQ(cli::list().size(), 1u);

  // Ended as people end it: Ctrl+C twice.
  ASSERT_TRUE(eventually(
      [&] {
        terminal->press("C-c");
        terminal->press("C-c");
        return cli::delete_account("Work", cli::Purge::Erase).has_value();
      },
      "the purge once the session has ended"))
      << terminal->screen();
  EXPECT_FALSE(stdfs::exists(account_dir("work")));
  ASSERT_TRUE(cli::create("Work"));
  EXPECT_TRUE(engine::code_sessions::list(account_dir("work")).empty());
  EXPECT_FALSE(stdfs::exists(account_dir("work") / ".claude.json"));
}

LUMIVARA_IN_EVERY_TOOL_VERSION(TerminalInterop);
