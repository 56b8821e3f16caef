// Sessions that the real claude tool writes: listed by Lumivara, copied to another account as a
// fork, and continued there by the tool.
#include <gtest/gtest.h>

#include <chrono>

#include "claude_tool.h"
#include "engine/code_sessions/code_sessions.h"

using namespace interop;
using support::ModelServer;
namespace cli = engine::cli;
namespace cs = engine::code_sessions;

namespace {

class SessionsInterop : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (IsSkipped()) return;
    account_with("A", alpha, "sk-invented-a", "model-a");
    account_with("B", beta, "sk-invented-b", "model-b");
  }

  // A session of `slug` made by the tool; its id.
  std::string session_of(const std::string& slug, const std::string& prompt, std::vector<std::string> args = {}) {
    Printed printed = print(slug, prompt, std::move(args));
    EXPECT_FALSE(printed.session().empty()) << printed.out << printed.err;
    return printed.session();
  }

  // Going on with a session in print mode names the account's model, as Lumivara's resume does:
  // the tool would take the one the transcript last used.
  std::vector<std::string> resume(const std::string& name, const std::string& id) const {
    return {"--resume", id, "--model", cli::get_provider_config(name)->model.value_or("default")};
  }

  cs::SessionSummary copied(const std::string& from, const std::string& to, const std::string& id) {
    auto copy = cs::copy(account_dir(from), account_dir(to), id);
    EXPECT_TRUE(copy.has_value()) << copy.error();
    return copy.value_or(cs::SessionSummary{});
  }

  // Every text the request's conversation holds, tool results included.
  static std::string conversation(const ModelServer::Request& request) { return request.body["messages"].dump(); }

  ModelServer alpha{"alpha"};
  // Another provider, which serves only its own model.
  ModelServer beta{"beta", {"model-b"}};
};

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

TEST_P(SessionsInterop, SessionsTheToolWroteAreListed) {
  uint64_t before = now_ms();
  std::string first = session_of("a", "Plan the release");
  std::string second = session_of("a", "  Fix the\tflaky test  ");
  auto listed = cs::list(account_dir("a"));
  ASSERT_EQ(listed.size(), 2u);
  struct Expected {
    std::string id, title;
  };
  const Expected expected[] = {{second, "Fix the flaky test"}, {first, "Plan the release"}};  // newest first
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(expected[i].title);
    EXPECT_EQ(listed[i].id, expected[i].id);
    EXPECT_EQ(listed[i].title, expected[i].title);
    EXPECT_EQ(listed[i].cwd, project().string());
    ASSERT_TRUE(listed[i].last_activity_at.has_value());
    EXPECT_GE(*listed[i].last_activity_at + 1000, before);
    EXPECT_LE(*listed[i].last_activity_at, now_ms());
  }
}

// The fork goes on in the other account under its own id with the whole conversation, through
// that account's provider, and comes back the same way.
TEST_P(SessionsInterop, AForkGoesOnInTheOtherAccountAndComesBack) {
  std::string original = session_of("a", "first words");
  cs::SessionSummary fork = copied("a", "b", original);
  EXPECT_EQ(fork.title, "first words");
  EXPECT_NE(fork.id, original);

  Printed resumed = print("b", "second words", resume("B", fork.id));
  EXPECT_EQ(resumed.text(), "beta heard model-b: second words") << resumed.out << resumed.err;
  EXPECT_EQ(resumed.session(), fork.id);
  auto asked = beta.asked("second words");
  ASSERT_EQ(asked.size(), 1u);
  for (const char* earlier : {"first words", "alpha heard model-a: first words"})
    EXPECT_NE(conversation(asked[0]).find(earlier), std::string::npos) << earlier;

  cs::SessionSummary back = copied("b", "a", fork.id);
  Printed again = print("a", "third words", resume("A", back.id));
  EXPECT_EQ(again.text(), "alpha heard model-a: third words") << again.out << again.err;
  EXPECT_EQ(again.session(), back.id);
  auto asked_back = alpha.asked("third words");
  ASSERT_EQ(asked_back.size(), 1u);
  EXPECT_NE(conversation(asked_back[0]).find("beta heard model-b: second words"), std::string::npos);
  std::vector<std::string> ids;
  for (const auto& session : cs::list(account_dir("a"))) ids.push_back(session.id);
  EXPECT_EQ(ids, (std::vector<std::string>{back.id, original}));
}

// A large tool output is saved under the account's folder and the transcript says where; the
// recorded system prompt names the account's memory folder. The fork names the target's.
TEST_P(SessionsInterop, AForkNamesTheTargetsFolderAndItsSavedOutput) {
  if (version().before({"2.1.0"}))
    GTEST_SKIP() << "the versions before 2.1 save no file of a large output (2.0 only behind a switch that the "
                    "service turns on, never offline)";
  sandbox.use_real("seq");
  std::string original = session_of("a", R"([call-tool Bash {"command":"seq 1 60000","description":"count"}])",
                                    {"--allowedTools", "Bash(seq:*)"});
  const std::string folder_a = account_dir("a").string() + "/", folder_b = account_dir("b").string() + "/";
  auto transcript_a = cs::find_transcript(account_dir("a"), original);
  ASSERT_TRUE(transcript_a);
  ASSERT_NE(Sandbox::read(*transcript_a).find("saved to: " + folder_a), std::string::npos)
      << "the tool no longer saves large outputs as this test expects";

  cs::SessionSummary fork = copied("a", "b", original);
  auto transcript_b = cs::find_transcript(account_dir("b"), fork.id);
  ASSERT_TRUE(transcript_b);
  std::string text = Sandbox::read(*transcript_b);
  EXPECT_EQ(text.find(folder_a), std::string::npos);
  std::string saved = folder_b + "projects/" + transcript_b->parent_path().filename().string() + "/" + fork.id +
                      "/tool-results/";
  size_t at = text.find("saved to: " + saved);
  ASSERT_NE(at, std::string::npos);
  std::string file = text.substr(at + 10, text.find_first_of("\\\"", at) - at - 10);
  EXPECT_TRUE(stdfs::is_regular_file(file)) << file;

  EXPECT_EQ(print("b", "what did it save", resume("B", fork.id)).text(), "beta heard model-b: what did it save");
  auto asked = beta.asked("what did it save");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body.dump().find(folder_a), std::string::npos);
  EXPECT_NE(conversation(asked[0]).find(saved), std::string::npos);
}

LUMIVARA_IN_EVERY_TOOL_VERSION(SessionsInterop);
